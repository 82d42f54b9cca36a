// The free channel's commands: probe every route or one, the page's listings, and the restore.

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "commands/gateway_ops.hpp"
#include "commands/provider_commands.hpp"
#include "commands/registry.hpp"
#include "commands/request_id.hpp"
#include "core/log/log.hpp"
#include "core/runtime.hpp"
#include "core/text/text.hpp"
#include "core/time/clock.hpp"
#include "gateway/server/state.hpp"
#include "routing/probe/free_route_pages.hpp"
#include "routing/probe/free_route_probe.hpp"
#include "routing/probe/probe_cache.hpp"
#include "routing/settings/free_routes.hpp"
#include "routing/records/provider_schema.hpp"

namespace vorn::commands {

namespace {

namespace text = core::text;
using routing::FreeRouteRow;
using routing::ProviderConfig;
using routing::probe::FreeRouteRowView;

constexpr std::string_view no_free_model_text = "免费实验通道暂无可用模型，请稍后重试";

ProviderConfig* first_free_provider(AppConfig& cfg) {
    for (auto& p : cfg.providers)
        if (routing::is_free_channel(p)) return &p;
    return nullptr;
}

asio::awaitable<std::vector<FreeRouteRow>> probe_routes(AppRuntime rt, std::optional<std::string> filter) {
    routing::probe::FreeTestTools tools{rt.runtime(), *rt.gateway->upstream.http_client, nullptr};
    routing::probe::FreeTestOptions options;
    options.model_filter = std::move(filter);
    options.force = true;
    options.budget = rt.shared->commands.free_probe_budget;
    auto rows = co_await routing::probe::free_models_test(tools, rt.config_dir, std::move(options));
    co_return rows;
}

std::uint64_t ms_since(std::chrono::steady_clock::time_point start) {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
}

asio::awaitable<core::Result<std::vector<FreeRouteRowView>>> probe_experimental_free_models(CommandCall call) {
    AppRuntime& rt = call.runtime;
    const std::string request_id = next_request_id();
    const auto start = std::chrono::steady_clock::now();
    core::log::info(commands_log_target, "fetch free model list started",
                    {{"request_id", request_id}, {"action", "fetch_models"}, {"channel", "free"}, {"stage", "start"}});

    const std::vector<FreeRouteRow> rows = co_await probe_routes(rt, std::nullopt);
    const auto available = static_cast<std::uint64_t>(
        std::count_if(rows.begin(), rows.end(), [](const FreeRouteRow& r) { return r.ok; }));
    const auto now = core::time::system_clock().now();
    bool found = false;
    auto saved = co_await update_settings_if(rt, [&](AppConfig& cfg) {
        ProviderConfig* p = first_free_provider(cfg);
        found = p != nullptr;
        if (!found) return false;
        if (available > 0) {
            p->last_error.reset();
            p->status = routing::ProviderStatus::Available;
            if (cfg.experimental_free_auto_rotate) routing::settings::select_best_free_route(*p, rows);
        } else if (!rows.empty()) {
            p->last_error = std::string(no_free_model_text);
            p->status = routing::ProviderStatus::Unavailable;
        }
        p->last_checked_at = now;
        return true;
    });
    if (found && rows.empty())
        core::log::warn(commands_log_target, "no probe result within budget; provider status left unchanged",
                        {{"action", "fetch_models"}, {"channel", "free"}});

    if (!saved) {
        core::log::warn(commands_log_target, "fetch free model list failed to persist provider status",
                        {{"request_id", request_id},
                         {"action", "fetch_models"},
                         {"channel", "free"},
                         {"error", saved.error().message}});
        co_return core::fail(saved.error().message);
    }
    core::log::info(commands_log_target, "fetch free model list finished",
                    {{"request_id", request_id},
                     {"action", "fetch_models"},
                     {"channel", "free"},
                     {"stage", "done"},
                     {"model_count", static_cast<std::uint64_t>(rows.size())},
                     {"available", available},
                     {"elapsed_ms", ms_since(start)}});
    co_return routing::probe::free_route_row_views(rows);
}

asio::awaitable<core::Result<FreeRouteRowView>> probe_experimental_free_model(CommandCall call, std::string model) {
    AppRuntime& rt = call.runtime;
    const std::string trimmed(text::trim(model));
    if (trimmed.empty()) co_return core::fail("模型名不能为空");
    if (!routing::settings::free_route_for_model(trimmed)) co_return core::fail("未知免费路由：" + trimmed);

    const std::vector<FreeRouteRow> rows = co_await probe_routes(rt, trimmed);
    auto it = std::find_if(rows.begin(), rows.end(),
                           [&](const FreeRouteRow& r) { return text::ascii_iequals(r.model, trimmed); });
    if (it == rows.end()) co_return core::fail("探测未返回：" + trimmed);
    const FreeRouteRow row = *it;

    const bool rotate = rt.config_copy().experimental_free_auto_rotate;
    const auto now = core::time::system_clock().now();
    if (rotate && row.ok) {
        // The cached answers of every route, this one replaced by the new answer.
        std::vector<FreeRouteRow> known =
            co_await rt.runtime().run_blocking([&] { return routing::probe::list_free_probe_cache(rt.config_dir); });
        auto same = std::find_if(known.begin(), known.end(),
                                 [&](const FreeRouteRow& r) { return text::ascii_iequals(r.model, row.model); });
        if (same != known.end()) *same = row;
        else known.push_back(row);
        auto saved = co_await update_settings_if(rt, [&](AppConfig& cfg) {
            ProviderConfig* p = first_free_provider(cfg);
            if (!p) return false;
            routing::settings::select_best_free_route(*p, known);
            p->last_checked_at = now;
            if (p->status != routing::ProviderStatus::Available) {
                p->status = routing::ProviderStatus::Available;
                p->last_error.reset();
            }
            return true;
        });
        if (!saved) co_return core::fail(saved.error().message);
    } else {
        (void)co_await update_settings_if(rt, [&](AppConfig& cfg) {
            ProviderConfig* p = first_free_provider(cfg);
            if (p) p->last_checked_at = now;
            return p != nullptr;
        });
    }
    co_return routing::probe::free_route_row_view(row);
}

asio::awaitable<core::Result<std::vector<routing::ProviderView>>> restore_experimental_free(CommandCall call) {
    AppRuntime& rt = call.runtime;
    auto saved = co_await update_settings(rt, [](AppConfig& cfg) { routing::settings::reset_free_channel(cfg); });
    if (!saved) co_return core::fail(saved.error().message);
    co_return list_providers(rt);
}

}  // namespace

void register_free_channel_commands(CommandRegistry& registry) {
    registry.add("probe_experimental_free_models", &probe_experimental_free_models).web().desktop_own();
    registry.add("probe_experimental_free_model", &probe_experimental_free_model, arg<std::string>("model")).web({web::W(web::Type::Text, "model")}, web::Rule::FreeModel).desktop_own();
    registry.add("list_experimental_free_candidates",
                 [](CommandCall) -> asio::awaitable<core::Result<std::vector<routing::probe::FreeRouteCandidate>>> {
                     co_return routing::probe::list_experimental_free_candidates();
                 }).web().desktop_own();
    registry.add("list_experimental_free_probe_cache",
                 [](CommandCall call) -> asio::awaitable<core::Result<std::vector<FreeRouteRowView>>> {
                     AppRuntime rt = call.runtime;
                     auto rows = co_await rt.runtime().run_blocking(
                         [&] { return routing::probe::list_free_probe_cache(rt.config_dir); });
                     co_return routing::probe::free_route_row_views(rows);
                 }).web().desktop_own();
    registry.add("restore_experimental_free", &restore_experimental_free).web().desktop_own();
}

}  // namespace vorn::commands
