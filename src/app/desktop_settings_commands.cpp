#include "app/desktop_settings_commands.hpp"

#include <algorithm>

#include "commands/access_views.hpp"
#include "commands/gateway_lifecycle.hpp"
#include "commands/gateway_ops.hpp"
#include "commands/registry.hpp"
#include "core/fs/files.hpp"
#include "core/log/log.hpp"
#include "core/runtime.hpp"
#include "gateway/server/lan_addresses.hpp"
#include "routing/records/settings.hpp"
#include "core/os/autostart.hpp"
#include "takeover/legacy.hpp"

namespace vorn::app {

using namespace vorn::commands;

namespace {

asio::awaitable<std::vector<std::string>> lan_addresses(AppRuntime rt) {
    co_return co_await rt.runtime().run_blocking([] { return gateway::list_lan_addresses(); });
}

// Changes fields and saves them; a failed save is the error's message.
template <class Edit>
asio::awaitable<core::Status> write_and_save(AppRuntime rt, Edit edit) {
    auto saved = co_await update_settings(rt, [&](AppConfig& cfg) { edit(cfg); });
    if (!saved) co_return core::fail(saved.error().message);
    co_return core::ok();
}

asio::awaitable<core::Result<core::json::Value>> get_config(CommandCall call) {
    co_return routing::settings_page_value(call.runtime.config_copy());
}

asio::awaitable<core::Result<LanShareInfo>> get_lan_share_info(CommandCall call) {
    AppConfig effective = co_await effective_gateway_config(call.runtime);
    auto addresses = co_await lan_addresses(call.runtime);
    co_return lan_share_info(effective, addresses);
}

asio::awaitable<core::Result<LocalAccessInfo>> get_local_access_info(CommandCall call) {
    AppConfig effective = co_await effective_gateway_config(call.runtime);
    auto addresses = co_await lan_addresses(call.runtime);
    co_return local_access_info(effective, addresses);
}

asio::awaitable<core::Result<WebUiSettingsView>> get_webui_settings(CommandCall call) {
    AppConfig copy = call.runtime.config_copy();
    auto addresses = co_await lan_addresses(call.runtime);
    co_return webui_settings_view(copy, addresses);
}

asio::awaitable<core::Result<MaintenanceSettingsView>> get_maintenance_settings(CommandCall call) {
    co_return MaintenanceSettingsView{call.runtime.config_copy().log_retention_days};
}

asio::awaitable<core::Result<std::uint32_t>> set_maintenance_settings(CommandCall call,
                                                                      routing::MaintenanceSettingsInput input) {
    const std::uint32_t days = std::min(input.log_retention_days, max_log_retention_days);
    auto saved = co_await write_and_save(call.runtime, [days](AppConfig& cfg) { cfg.log_retention_days = days; });
    if (!saved) co_return core::fail(saved.error());
    co_return days;
}

asio::awaitable<core::Status> set_close_to_tray(CommandCall call, bool enabled) {
    co_return co_await write_and_save(call.runtime, [enabled](AppConfig& cfg) { cfg.close_to_tray = enabled; });
}

asio::awaitable<core::Status> set_autostart_gateway(CommandCall call, bool enabled) {
    co_return co_await write_and_save(call.runtime, [enabled](AppConfig& cfg) { cfg.autostart_gateway = enabled; });
}

asio::awaitable<core::Status> set_quit_behavior(CommandCall call, routing::QuitBehavior behavior) {
    co_return co_await write_and_save(call.runtime, [behavior](AppConfig& cfg) { cfg.quit_behavior = behavior; });
}

asio::awaitable<core::Result<core::json::Value>> set_auto_takeover(CommandCall call, bool enabled) {
    AppRuntime& rt = call.runtime;
    if (enabled) {
        if (auto running = co_await ensure_gateway_running(rt, true, window_lifecycle); !running)
            co_return core::fail(running.error());
        auto saved = co_await write_and_save(rt, [](AppConfig& cfg) {
            cfg.claude_takeover_enabled = true;
            cfg.auto_takeover_enabled = true;
        });
        if (!saved) co_return core::fail(saved.error());
        // The clients are pointed at the configured port, as `install_clients_env` does.
        const AppConfig copy = rt.config_copy();
        auto applied = co_await rt.runtime().run_blocking([&]() -> core::Status {
            if (auto claude = takeover::take_clients_over(rt.config_dir, copy, "claude"); !claude)
                return core::fail(claude.error().message);
            if (copy.codex_takeover_enabled) {
                if (auto codex = takeover::apply_legacy_takeover(rt.config_dir, copy, "codex"); !codex)
                    return core::fail(codex.error().message);
            }
            return core::ok();
        });
        if (!applied) co_return core::fail(applied.error().message);
        co_return co_await clients_env_status(rt, copy);
    }
    auto saved = co_await write_and_save(rt, [](AppConfig& cfg) {
        cfg.codex_takeover_enabled = false;
        cfg.claude_takeover_enabled = false;
        cfg.auto_takeover_enabled = false;
    });
    if (!saved) co_return core::fail(saved.error());
    AppConfig copy = rt.config_copy();
    auto released = co_await rt.runtime().run_blocking(
        [&] { return takeover::release_legacy_takeover(rt.config_dir, copy, "all"); });
    if (!released) co_return core::fail(released.error().message);
    co_return co_await clients_env_status(rt, copy);
}

asio::awaitable<core::Status> set_autostart(CommandCall call, bool enabled) {
    AppRuntime& rt = call.runtime;
    auto written = co_await rt.runtime().run_blocking([enabled]() -> core::Status {
        auto exe = core::fs::read_link("/proc/self/exe");
        if (!exe) return core::fail(exe.error().message);
        return core::os::write_autostart_entry(enabled, *exe);
    });
    if (!written) co_return core::fail(written.error().message);
    auto saved = co_await write_and_save(rt, [enabled](AppConfig& cfg) { cfg.autostart = enabled; });
    if (!saved) co_return core::fail(saved.error());
    if (call.host) call.host->emit("vorn://status-changed", core::json::Value(nullptr));
    co_return core::ok();
}

}  // namespace

asio::awaitable<core::Result<WebUiSettingsView>> set_webui_settings(CommandCall call, routing::WebUiSettingsInput input) {
    AppRuntime& rt = call.runtime;
    const AppConfig before = rt.config_copy();
    const std::uint16_t old_port = before.webui_port;
    const bool old_enabled = before.webui_enabled;
    if (input.port == 0) co_return core::fail("WebUI 端口不能为 0");
    if (input.port == before.port)
        co_return core::fail("WebUI 端口 " + std::to_string(input.port) + " 与网关端口冲突，请更换");

    // The old server's stop closes its listener before it returns, so the same port binds again.
    if (auto old = take_web_ui(rt)) old->stop();

    std::optional<WebUiHandle> started;
    if (input.enabled) {
        if (!call.host) co_return core::fail("WebUI 启动失败：没有桌面窗口");
        auto made = co_await call.host->start_web_ui(input.port);
        if (!made) {
            if (old_enabled && old_port != 0 && old_port != input.port) {
                auto restored = co_await call.host->start_web_ui(old_port);
                if (restored) {
                    put_web_ui(rt, std::move(*restored));
                } else {
                    core::log::warn(commands_log_target, "恢复旧 WebUI 实例失败", {{"error", restored.error().message}});
                }
            }
            co_return core::fail("WebUI 启动失败：" + made.error().message);
        }
        core::log::info(commands_log_target, "WebUI 已即时启用", {{"addr", made->address()}});
        started = std::move(*made);
    }

    auto saved = co_await update_settings(rt, [&](AppConfig& cfg) {
        cfg.webui_enabled = input.enabled;
        cfg.webui_port = input.port;
    });
    if (!saved) {
        if (started) started->stop();
        co_return core::fail(saved.error().message);
    }
    AppConfig after = rt.config_copy();
    if (started) {
        put_web_ui(rt, std::move(*started));
    } else if (auto other = take_web_ui(rt)) {
        other->stop();
    }
    auto addresses = co_await lan_addresses(rt);
    co_return webui_settings_view(after, addresses);
}

void register_desktop_settings_commands(CommandRegistry& registry) {
    registry.add("get_config", &get_config).web().desktop_own();
    registry.add("get_lan_share_info", &get_lan_share_info).web().desktop_own();
    registry.add("get_local_access_info", &get_local_access_info).web().desktop_own();
    registry.add_desktop("get_webui_settings", &get_webui_settings).desktop_own();
    registry.add("get_maintenance_settings", &get_maintenance_settings).web().desktop_own();
    registry.add("set_maintenance_settings", &set_maintenance_settings,
                 arg<routing::MaintenanceSettingsInput>("input")).web({web::input<routing::MaintenanceSettingsInput>()}).desktop_own();
    registry.add_desktop("set_close_to_tray", &set_close_to_tray, arg<bool>("enabled")).desktop_own();
    registry.add_desktop("set_quit_behavior", &set_quit_behavior, arg<routing::QuitBehavior>("behavior")).desktop_own();
    registry.add_desktop("set_autostart_gateway", &set_autostart_gateway, arg<bool>("enabled")).desktop_own();
    registry.add("set_auto_takeover", &set_auto_takeover, arg<bool>("enabled")).web({web::W(web::Type::Bool, "enabled")}).local_only().desktop_own();
    registry.add_desktop("set_autostart", &set_autostart, arg<bool>("enabled")).desktop_own();
    registry.add_desktop("set_webui_settings", &set_webui_settings, arg<routing::WebUiSettingsInput>("input")).desktop_own();
}

}  // namespace vorn::app
