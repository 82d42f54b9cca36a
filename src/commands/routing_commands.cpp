#include "commands/routing_commands.hpp"

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "commands/records.hpp"
#include "commands/registry.hpp"
#include "core/runtime.hpp"
#include "gateway/server/state.hpp"
#include "routing/records/command_inputs.hpp"
#include "routing/stores/store_file.hpp"
#include "routing/stores/request_rule_store.hpp"
#include "routing/stores/strategy_box_store.hpp"
#include "routing/strategy/member_health.hpp"

namespace vorn::commands {

namespace {

using routing::RequestRule;
using routing::StrategyBox;

asio::awaitable<core::Result<std::vector<RequestRule>>> list_request_rules(CommandCall call) {
    AppRuntime rt = call.runtime;
    co_return co_await rt.runtime().run_blocking([&] { return routing::load_request_rules(rt.config_dir); });
}

asio::awaitable<core::Result<RequestRule>> save_request_rule(CommandCall call, routing::SaveRequestRuleInput in) {
    AppRuntime& rt = call.runtime;
    co_return co_await rt.runtime().run_blocking([&]() -> core::Result<RequestRule> {
        std::lock_guard lock(rt.shared->list_locks.request_rules);
        const auto shared_lock = routing::lock_store_file(rt.config_dir, routing::request_rule_store);
        auto saved = routing::save_request_rule(rt.config_dir, std::move(in.rule));
        if (!saved) return core::fail(saved.error().message);
        gateway::replace_request_rules(rt.gateway, std::move(saved->rules));
        return std::move(saved->rule);
    });
}

asio::awaitable<core::Status> delete_request_rule(CommandCall call, routing::DeleteRequestRuleInput in) {
    AppRuntime& rt = call.runtime;
    co_return co_await rt.runtime().run_blocking([&]() -> core::Status {
        std::lock_guard lock(rt.shared->list_locks.request_rules);
        const auto shared_lock = routing::lock_store_file(rt.config_dir, routing::request_rule_store);
        std::vector<RequestRule> rules = routing::load_request_rules(rt.config_dir);
        if (auto removed = routing::remove_request_rule(rules, in.rule_id); !removed)
            return core::fail(removed.error().message);
        if (auto written = routing::save_request_rules(rt.config_dir, rules); !written)
            return core::fail(written.error().message);
        gateway::replace_request_rules(rt.gateway, std::move(rules));
        return core::ok();
    });
}

asio::awaitable<core::Result<std::vector<StrategyBox>>> list_strategy_boxes(CommandCall call) {
    AppRuntime rt = call.runtime;
    co_return co_await rt.runtime().run_blocking([&] { return routing::load_strategy_boxes(rt.config_dir); });
}

asio::awaitable<core::Result<StrategyBox>> save_strategy_box(CommandCall call, routing::SaveStrategyBoxInput in) {
    AppRuntime& rt = call.runtime;
    const std::vector<routing::ProviderConfig> providers = rt.config_copy().providers;
    co_return co_await rt.runtime().run_blocking([&]() -> core::Result<StrategyBox> {
        std::lock_guard lock(rt.shared->list_locks.strategy_boxes);
        const auto shared_lock = routing::lock_store_file(rt.config_dir, routing::strategy_box_store);
        auto saved = routing::save_strategy_box(rt.config_dir, std::move(in.box), providers);
        if (!saved) return core::fail(saved.error().message);
        gateway::replace_strategy_boxes(rt.gateway, std::move(saved->boxes));
        return std::move(saved->box);
    });
}

asio::awaitable<core::Status> delete_strategy_box(CommandCall call, routing::StrategyBoxIdInput in) {
    AppRuntime& rt = call.runtime;
    co_return co_await rt.runtime().run_blocking([&]() -> core::Status {
        std::lock_guard lock(rt.shared->list_locks.strategy_boxes);
        const auto shared_lock = routing::lock_store_file(rt.config_dir, routing::strategy_box_store);
        std::vector<StrategyBox> boxes = routing::load_strategy_boxes(rt.config_dir);
        if (auto removed = routing::remove_strategy_box(boxes, in.box_id); !removed)
            return core::fail(removed.error().message);
        if (auto written = routing::save_strategy_boxes(rt.config_dir, boxes); !written)
            return core::fail(written.error().message);
        gateway::replace_strategy_boxes(rt.gateway, std::move(boxes));
        return core::ok();
    });
}

// One row per member of the gateway's box, under the strategy state's read lock. A cooldown
// whose end is not after now is over.
asio::awaitable<core::Result<std::vector<StrategyBoxMemberStatus>>> get_strategy_box_status(
    CommandCall call, routing::StrategyBoxIdInput in) {
    AppRuntime& rt = call.runtime;
    auto rows = rt.gateway->upstream.strategy.with_read(
        [&](const gateway::StrategyState& s) -> core::Result<std::vector<StrategyBoxMemberStatus>> {
            const StrategyBox* box = nullptr;
            for (const auto& b : s.boxes)
                if (b.id == in.box_id) {
                    box = &b;
                    break;
                }
            if (!box) return core::fail("未找到策略盒子: " + in.box_id);
            const auto now = std::chrono::steady_clock::now();
            const auto wall = std::chrono::system_clock::now();
            std::vector<StrategyBoxMemberStatus> out;
            out.reserve(box->members.size());
            for (const auto& m : box->members) {
                const routing::MemberHealth h = routing::member_health(
                    s.health, routing::member_health_key(box->id, m.provider_id, m.model_name));
                StrategyBoxMemberStatus row;
                row.provider_id = m.provider_id;
                row.model_name = m.model_name;
                row.last_latency_ms = h.latency_ms;
                row.consecutive_failures = h.consecutive_failures;
                row.last_error = h.last_error;
                if (h.cooldown_end && *h.cooldown_end > now)
                    row.cooldown_until = std::chrono::time_point_cast<UtcTime::duration>(
                        wall + std::chrono::duration_cast<std::chrono::system_clock::duration>(*h.cooldown_end - now));
                out.push_back(std::move(row));
            }
            return out;
        });
    co_return rows;
}

}  // namespace

void register_routing_commands(CommandRegistry& registry) {
    registry.add("list_request_rules", &list_request_rules).web().desktop_own();
    registry.add("save_request_rule", &save_request_rule, arg<routing::SaveRequestRuleInput>("input")).web({web::input<routing::SaveRequestRuleInput>()}).desktop_own();
    registry.add("delete_request_rule", &delete_request_rule, arg<routing::DeleteRequestRuleInput>("input")).web({web::input<routing::DeleteRequestRuleInput>()}).desktop_own();
    registry.add("list_strategy_boxes", &list_strategy_boxes).web().desktop_own();
    registry.add("save_strategy_box", &save_strategy_box, arg<routing::SaveStrategyBoxInput>("input")).web({web::input<routing::SaveStrategyBoxInput>()}).desktop_own();
    registry.add("delete_strategy_box", &delete_strategy_box, arg<routing::StrategyBoxIdInput>("input")).web({web::input<routing::StrategyBoxIdInput>()}).desktop_own();
    registry.add("get_strategy_box_status", &get_strategy_box_status, arg<routing::StrategyBoxIdInput>("input")).web({web::input<routing::StrategyBoxIdInput>()}).desktop_own();
}

}  // namespace vorn::commands
