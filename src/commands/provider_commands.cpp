#include "commands/provider_commands.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "commands/gateway_ops.hpp"
#include "commands/provider_keys.hpp"
#include "commands/provider_status.hpp"
#include "commands/registry.hpp"
#include "core/text/text.hpp"
#include "core/time/clock.hpp"
#include "gateway/server/state.hpp"
#include "gateway/server/state_access.hpp"
#include "gateway/services/provider_check_schema.hpp"
#include "routing/probe/bounded_run.hpp"
#include "routing/probe/free_route_probe.hpp"
#include "routing/probe/provider_probe.hpp"
#include "routing/settings/base_url.hpp"
#include "routing/settings/free_routes.hpp"
#include "routing/settings/provider_checks.hpp"
#include "routing/stores/key_pool_store.hpp"

namespace vorn::commands {

namespace {

namespace text = core::text;
using routing::ProviderConfig;
using routing::ProviderView;

constexpr std::string_view disclaimer_required_text =
    "free_disclaimer_required:请先在模型配置 → 实验·免费通道「设置」中确认免责声明";
constexpr std::string_view no_free_model_text = "免费实验通道暂无可用模型，请稍后重试";
constexpr std::string_view pool_stays_refusal =
    "该模型配置已绑定 API Key 池，池中的 key 只发往原 Base URL：请先删除该池，再更换 Base URL";

ProviderConfig* find_exact(std::vector<ProviderConfig>& providers, std::string_view id) {
    for (auto& p : providers)
        if (p.id == id) return &p;
    return nullptr;
}

std::optional<std::string> first_enabled_id(const std::vector<ProviderConfig>& providers) {
    for (const auto& p : providers)
        if (p.enabled) return p.id;
    return std::nullopt;
}

std::optional<std::string> trimmed_alias(const std::optional<std::string>& alias) {
    if (!alias) return std::nullopt;
    std::string_view t = text::trim(*alias);
    if (t.empty()) return std::nullopt;
    return std::string(t);
}

// The form's fields on a provider that is not the free channel (found or new).
void apply_form(ProviderConfig& p, const routing::ProviderInput& in, std::uint32_t retries) {
    p.base_url = routing::settings::normalize_base_url(in.base_url, in.protocol, in.auto_adapt_base_url);
    p.model_alias = trimmed_alias(in.model_alias);
    p.protocol = in.protocol;
    p.auto_adapt_base_url = in.auto_adapt_base_url;
    p.tool_text_retry_enabled = in.tool_text_retry_enabled;
    p.tool_text_retry_extra = retries;
}

asio::awaitable<core::Result<std::vector<ProviderView>>> save_provider(CommandCall call, routing::ProviderInput in) {
    AppRuntime& rt = call.runtime;
    if (auto refused = routing::settings::check_provider_input(in)) co_return core::fail(*refused);
    const std::uint32_t retries = in.tool_text_retry_enabled ? in.tool_text_retry_extra : 0;
    const std::string id = in.id.value_or(std::string());
    const std::string new_base_url =
        routing::settings::normalize_base_url(in.base_url, in.protocol, in.auto_adapt_base_url);
    const bool pool_has_keys = [&] {
        const routing::ApiKeyPoolsFile pools = gateway::key_pools_snapshot(rt.gateway);
        const routing::ApiKeyPool* pool = routing::find_provider_pool(pools.pools, id);
        return pool && !pool->keys.empty();
    }();

    std::optional<std::string> refused;
    auto edit = [&](AppConfig& cfg) -> std::optional<std::string> {
        if (routing::is_free_channel_id(id)) {
            ProviderConfig* p = find_exact(cfg.providers, id);
            if (!p) return std::string("实验免费通道不存在");
            std::string_view model = text::trim(in.model_name);
            if (model.empty()) return std::string("请选择模型");
            auto route = routing::settings::free_route_for_model(model);
            if (!route) return std::string("该模型不在免费实验通道候选列表中");
            p->model_name = route->model;
            p->enabled = in.enabled;
            routing::settings::apply_free_route(*p);
            return std::nullopt;
        }
        if (ProviderConfig* p = find_exact(cfg.providers, id)) {
            // A blank or masked key from the form stands for the stored one, which stays
            // with the address it was stored for; so do the keys of the provider's pool.
            const bool typed_key = !text::trim(in.api_key).empty() && !is_masked_key(in.api_key);
            if (!routing::settings::same_upstream_address(p->base_url, new_base_url)) {
                if (!typed_key) return std::string(masked_key_refusal);
                if (pool_has_keys) return std::string(pool_stays_refusal);
            }
            p->name = in.name;
            p->provider = in.provider;
            if (typed_key) p->api_key = in.api_key;
            p->model_name = in.model_name;
            p->enabled = in.enabled;
            apply_form(*p, in, retries);
            return std::nullopt;
        }
        // A new provider cannot take the masked text of another one's key.
        if (is_masked_key(in.api_key)) return std::string(masked_key_refusal);
        ProviderConfig p = routing::new_provider_record(in.name, in.provider, in.base_url, in.api_key, in.model_name);
        apply_form(p, in, retries);
        if (!cfg.active_provider_id) cfg.active_provider_id = p.id;
        cfg.providers.push_back(std::move(p));
        return std::nullopt;
    };
    auto saved = co_await update_settings_if(rt, [&](AppConfig& cfg) {
        refused = edit(cfg);
        return !refused;
    });
    if (refused) co_return core::fail(*refused);
    if (!saved) co_return core::fail(saved.error().message);
    co_return list_providers(rt);
}

asio::awaitable<core::Result<std::vector<ProviderView>>> delete_provider(CommandCall call, std::string id) {
    AppRuntime& rt = call.runtime;
    auto saved = co_await update_settings(rt, [&](AppConfig& cfg) {
        if (routing::is_free_channel_id(id)) cfg.experimental_zen_dismissed = true;
        std::erase_if(cfg.providers, [&](const ProviderConfig& p) { return p.id == id; });
        if (cfg.active_provider_id == id) cfg.active_provider_id = first_enabled_id(cfg.providers);
    });
    if (!saved) co_return core::fail(saved.error().message);
    co_return list_providers(rt);
}

asio::awaitable<core::Status> set_active_provider(CommandCall call, std::string id) {
    AppRuntime& rt = call.runtime;
    bool found = false;
    auto saved = co_await update_settings_if(rt, [&](AppConfig& cfg) {
        found = std::any_of(cfg.providers.begin(), cfg.providers.end(),
                            [&](const ProviderConfig& p) { return p.enabled && p.id == id; });
        if (found) cfg.active_provider_id = id;
        return found;
    });
    if (!found) co_return core::fail("模型配置不存在或未启用");
    if (!saved) co_return core::fail(saved.error().message);
    co_return core::ok();
}

// Every route pinged at once; the models whose ping succeeded, in table order.
asio::awaitable<std::vector<std::string>> reachable_free_models(AppRuntime rt) {
    const std::vector<routing::settings::FreeRoute> routes = routing::settings::free_routes();
    std::vector<char> ok(routes.size(), 0);
    auto client = rt.gateway->upstream.http_client;
    routing::probe::BoundedJob job = [&](std::size_t i) -> asio::awaitable<void> {
        auto row = co_await routing::probe::free_route_ping(*client, routes[i].base_url, routes[i].model);
        ok[i] = row.ok ? 1 : 0;
    };
    co_await routing::probe::run_bounded(rt.runtime(), routes.size(), routes.size(), job);
    std::vector<std::string> models;
    for (std::size_t i = 0; i < routes.size(); ++i)
        if (ok[i]) models.push_back(routes[i].model);
    co_return models;
}

// The free channel's entry after a ping of its routes: a model that answers (the current one
// when it does), or the note that none does.
void note_free_routes(AppConfig& cfg, const std::vector<std::string>& available, core::record::UtcTime now) {
    auto it = std::find_if(cfg.providers.begin(), cfg.providers.end(),
                           [](const ProviderConfig& p) { return routing::is_free_channel_id(p.id); });
    if (it == cfg.providers.end()) return;
    ProviderConfig& p = *it;
    if (!available.empty()) {
        const std::string_view current = text::trim(p.model_name);
        const bool keep = std::any_of(available.begin(), available.end(),
                                      [&](const std::string& m) { return text::ascii_iequals(m, current); });
        if (!keep) p.model_name = routing::settings::preferred_free_model(available).value_or(available.front());
        routing::settings::apply_free_route(p);
        p.last_error.reset();
        p.status = routing::ProviderStatus::Available;
    } else {
        p.last_error = std::string(no_free_model_text);
        p.status = routing::ProviderStatus::Unavailable;
    }
    p.last_checked_at = now;
}

asio::awaitable<core::Result<std::vector<ProviderView>>> set_provider_enabled(CommandCall call, std::string id,
                                                                              bool enabled) {
    AppRuntime& rt = call.runtime;
    const bool free = routing::is_free_channel_id(id);
    if (enabled && free && !rt.config_copy().experimental_free_disclaimer_accepted)
        co_return core::fail(std::string(disclaimer_required_text));

    if (AppConfig before = rt.config_copy(); !find_exact(before.providers, id)) co_return core::fail("模型配置不存在");
    // The free channel's routes are pinged before the change, which then takes both in at once.
    std::optional<std::vector<std::string>> available;
    if (enabled && free) available = co_await reachable_free_models(rt);
    const auto now = core::time::system_clock().now();

    bool found = false;
    auto saved = co_await update_settings_if(rt, [&](AppConfig& cfg) {
        ProviderConfig* p = find_exact(cfg.providers, id);
        found = p != nullptr;
        if (!found) return false;
        p->enabled = enabled;
        if (enabled && !cfg.active_provider_id) cfg.active_provider_id = id;
        if (!enabled && cfg.active_provider_id == id) cfg.active_provider_id = first_enabled_id(cfg.providers);
        if (available) note_free_routes(cfg, *available, now);
        return true;
    });
    if (!found) co_return core::fail("模型配置不存在");
    if (!saved) co_return core::fail(saved.error().message);
    co_return list_providers(rt);
}

asio::awaitable<core::Result<routing::probe::ProbeReport>> test_provider_draft(CommandCall call,
                                                                              routing::ListModelsInput in,
                                                                              std::string model_name) {
    AppRuntime& rt = call.runtime;
    if (text::trim(in.api_key).empty()) co_return core::fail("请先填写 API Key");
    if (text::trim(in.base_url).empty()) co_return core::fail("请先填写 Base URL");
    if (text::trim(model_name).empty()) co_return core::fail("请先填写 Model Name");
    std::string base = routing::settings::normalize_base_url(in.base_url, in.protocol, in.auto_adapt_base_url);
    auto key = form_key(rt, in, base);
    if (!key) co_return core::fail(key.error());
    ProviderConfig draft = routing::new_provider_record("draft", in.vendor_id.value_or("custom"), std::move(base), *key,
                                                        std::string(text::trim(model_name)));
    draft.protocol = in.protocol;
    draft.auto_adapt_base_url = in.auto_adapt_base_url;
    auto client = rt.gateway->upstream.http_client;
    auto report = co_await routing::probe::probe_provider(*client, std::move(draft));
    co_return report;
}

}  // namespace

void register_provider_commands(CommandRegistry& registry) {
    registry.add("list_providers", [](CommandCall call) -> asio::awaitable<core::Result<std::vector<ProviderView>>> {
        co_return list_providers(call.runtime);
    }).web().desktop_own();
    registry.add("save_provider", &save_provider, arg<routing::ProviderInput>("input")).web({web::input<routing::ProviderInput>()}).desktop_own();
    registry.add("delete_provider", &delete_provider, arg<std::string>("id")).web({web::W(web::Type::Text, "id")}).desktop_own();
    registry.add("set_active_provider", &set_active_provider, arg<std::string>("id")).web({web::W(web::Type::Text, "id")}).desktop_own();
    registry.add("set_provider_enabled", &set_provider_enabled, arg<std::string>("id"), arg<bool>("enabled")).web({web::K({"id"}, web::Type::Text), web::K({"enabled"}, web::Type::Bool)}).desktop_own();
    registry.add("test_provider_draft", &test_provider_draft, arg<routing::ListModelsInput>("input"),
                 arg<std::string>("modelName")).web({web::input<routing::ListModelsInput>(), web::K({"modelName", "model_name"}, web::Type::Text)}).desktop_own();
    registry.add("test_provider",
                 [](CommandCall call, std::string id) -> asio::awaitable<core::Result<gateway::ProviderTestResult>> {
                     co_return co_await test_provider(call.runtime, std::move(id));
                 },
                 arg<std::string>("id")).web({web::W(web::Type::Text, "id")}).desktop_own();
}

}  // namespace vorn::commands
