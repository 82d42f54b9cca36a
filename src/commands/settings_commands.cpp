#include "commands/settings_commands.hpp"

#include <algorithm>

#include "commands/gateway_lifecycle.hpp"
#include "commands/gateway_ops.hpp"
#include "commands/registry.hpp"
#include "core/log/log.hpp"
#include "core/runtime.hpp"
#include "core/text/text.hpp"
#include "gateway/server/server.hpp"
#include "gateway/server/state.hpp"
#include "routing/settings/lan_key.hpp"
#include "routing/stores/client_key_store.hpp"
#include "routing/stores/key_pool_store.hpp"

namespace vorn::commands {

namespace {

constexpr std::uint64_t min_idle_probe_interval_secs = 300;

std::vector<std::uint16_t> normalized_fallback_ports(std::vector<std::uint16_t> ports) {
    std::erase(ports, std::uint16_t{0});
    std::sort(ports.begin(), ports.end());
    ports.erase(std::unique(ports.begin(), ports.end()), ports.end());
    if (ports.empty()) ports.assign(routing::default_port_fallback_ports.begin(), routing::default_port_fallback_ports.end());
    return ports;
}

// The gateway key the call leaves: the given one (trimmed), else the stored one; a weak key
// with LAN access on is replaced by a generated one.
struct KeyPlan {
    std::optional<std::string> given;      // trimmed
    std::optional<std::string> generated;  // the LAN rule's key
    [[nodiscard]] std::optional<std::string> final_key() const { return generated ? generated : given; }
};

KeyPlan plan_gateway_key(const AppConfig& current, const routing::GatewaySettingsInput& input) {
    KeyPlan plan;
    if (input.gateway_client_api_key) plan.given = std::string(core::text::trim(*input.gateway_client_api_key));
    const bool lan_on = input.allow_lan_access.value_or(current.allow_lan_access);
    const std::string& key = plan.given ? *plan.given : current.gateway_client_api_key;
    if (lan_on && routing::settings::is_weak_gateway_key(key)) plan.generated = routing::settings::generate_client_key();
    return plan;
}

// The primary client key follows the gateway key: ensured and set to a given key; a primary
// still holding the built-in key takes a generated one. Written (and handed to the gateway)
// only when the list changed. Under the client-key list lock, on the blocking pool.
core::Status follow_gateway_key(AppRuntime& rt, const KeyPlan& plan) {
    std::lock_guard lock(rt.shared->list_locks.client_keys);
    routing::ClientKeysFile keys = gateway::client_keys_snapshot(rt.gateway);
    bool changed = false;
    if (auto key = plan.final_key(); key && plan.given) {
        changed = routing::ensure_primary_client_key(keys.keys, *key);
        for (auto& k : keys.keys) {
            if (!k.primary) continue;
            if (k.key != *key) {
                k.key = *key;
                changed = true;
            }
            break;
        }
    } else if (plan.generated) {
        changed = routing::settings::rekey_builtin_primary(keys.keys, *plan.generated);
    }
    if (!changed) return core::ok();
    return gateway::write_client_keys(rt.gateway, std::move(keys));
}

struct Applied {
    AppConfig copy;
    bool lan_changed = false;
    bool port_changed = false;
};

Applied apply_input(AppConfig& cfg, const routing::GatewaySettingsInput& in, const KeyPlan& plan) {
    Applied a;
    if (in.port_fallback_enabled) cfg.port_fallback_enabled = *in.port_fallback_enabled;
    if (in.gateway_watchdog_enabled) cfg.gateway_watchdog_enabled = *in.gateway_watchdog_enabled;
    if (in.allow_lan_access) {
        a.lan_changed = *in.allow_lan_access != cfg.allow_lan_access;
        cfg.allow_lan_access = *in.allow_lan_access;
    }
    if (in.port) {
        a.port_changed = *in.port != cfg.port;
        cfg.port = *in.port;
    }
    if (in.port_fallback_ports) cfg.port_fallback_ports = normalized_fallback_ports(*in.port_fallback_ports);
    if (plan.given) cfg.gateway_client_api_key = *plan.given;
    // The generated key replaces only a key that is still weak (another command may have set
    // a strong one meanwhile).
    if (plan.generated && cfg.allow_lan_access && routing::settings::is_weak_gateway_key(cfg.gateway_client_api_key))
        cfg.gateway_client_api_key = *plan.generated;
    if (in.anthropic_access_mode) cfg.anthropic_access_mode = *in.anthropic_access_mode;
    if (in.free_models_fetch_and_test) cfg.free_models_fetch_and_test = *in.free_models_fetch_and_test;
    if (in.custom_models_fetch_and_test) cfg.custom_models_fetch_and_test = *in.custom_models_fetch_and_test;
    auto limit = [](std::uint64_t v) { return v == 0 ? std::nullopt : std::optional<std::uint64_t>(v); };
    if (in.upstream_retry_budget_ms) cfg.upstream_retry_budget_ms = limit(*in.upstream_retry_budget_ms);
    if (in.upstream_retry_single_ms) cfg.upstream_retry_single_ms = limit(*in.upstream_retry_single_ms);
    if (in.experimental_free_disclaimer_accepted)
        cfg.experimental_free_disclaimer_accepted = *in.experimental_free_disclaimer_accepted;
    if (in.experimental_free_idle_probe_enabled)
        cfg.experimental_free_idle_probe_enabled = *in.experimental_free_idle_probe_enabled;
    if (in.experimental_free_idle_probe_interval_secs)
        cfg.experimental_free_idle_probe_interval_secs =
            std::max(*in.experimental_free_idle_probe_interval_secs, min_idle_probe_interval_secs);
    if (in.experimental_free_auto_rotate) cfg.experimental_free_auto_rotate = *in.experimental_free_auto_rotate;
    return a;
}

// The web interface follows the LAN switch: the old server stopped, a new one started on the
// web interface port when it is switched on. A failed start is only logged.
asio::awaitable<void> restart_web_ui(CommandCall call, AppConfig copy) {
    if (auto old = take_web_ui(call.runtime)) old->stop();
    if (!copy.webui_enabled) co_return;
    auto started = co_await call.host->start_web_ui(copy.webui_port);
    if (!started) {
        core::log::warn(commands_log_target, "局域网开关切换后重启 WebUI 失败", {{"error", started.error().chain()}});
        co_return;
    }
    core::log::info(commands_log_target, "WebUI 已按新的局域网设置重启", {{"addr", started->address()}});
    put_web_ui(call.runtime, std::move(*started));
}

}  // namespace

asio::awaitable<core::Result<core::json::Value>> update_gateway_settings(CommandCall call,
                                                                         routing::GatewaySettingsInput input) {
    AppRuntime& rt = call.runtime;
    // The masked key a page was shown stands for the stored one.
    if (input.gateway_client_api_key && routing::is_masked_key_text(*input.gateway_client_api_key))
        input.gateway_client_api_key.reset();
    // Every check before any change: a refused call leaves memory and files as they were.
    if (input.port && *input.port == 0) co_return core::fail("端口不能为 0");
    if (input.gateway_client_api_key && core::text::trim(*input.gateway_client_api_key).empty())
        co_return core::fail("网关 API Key 不能为空");

    const KeyPlan plan = plan_gateway_key(rt.config_copy(), input);
    if (plan.final_key()) {
        auto followed = co_await rt.runtime().run_blocking([&] { return follow_gateway_key(rt, plan); });
        if (!followed) co_return core::fail(followed.error().message);
    }

    Applied applied;
    auto saved = co_await update_settings(rt, [&](AppConfig& cfg) { applied = apply_input(cfg, input, plan); });
    if (!saved) co_return core::fail(saved.error().message);
    applied.copy = std::move(*saved);

    if (applied.lan_changed || applied.port_changed) {
        auto restarted = co_await restart_gateway(rt, applied.copy);
        if (!restarted) co_return core::fail(restarted.error().message);
    }
    // A stopped gateway starts on the new port later: the clients move to it now.
    if (applied.port_changed && !gateway_running(rt)) (void)co_await sync_takeover_port(rt);
    if (applied.lan_changed && call.host) co_await restart_web_ui(call, applied.copy);
    co_return routing::settings_page_value(applied.copy);
}

void register_settings_commands(CommandRegistry& registry) {
    registry.add("update_gateway_settings", &update_gateway_settings, arg<routing::GatewaySettingsInput>("input")).web({web::input<routing::GatewaySettingsInput>()}).desktop_own();
}

}  // namespace vorn::commands
