#include "desktop/tray_actions.hpp"

#include "app/quit_task.hpp"

#include "core/log/log.hpp"
#include "core/runtime.hpp"
#include "routing/settings/takeover_ids.hpp"
#include "core/os/open.hpp"
#include "takeover/legacy.hpp"

namespace vorn::desktop {

namespace {

constexpr std::string_view claude_code_id = "claude-code";
constexpr std::string_view codex_id = "codex";

void status_changed(const TrayShell& shell) {
    if (shell.host) shell.host->emit(status_changed_event, core::json::Value(nullptr));
}

asio::awaitable<void> start_gateway(commands::AppRuntime& rt) {
    // The gateway logs its own failures (port taken, fallbacks tried).
    (void)co_await commands::start_embedded_gateway(rt);
}

// Claude Code and Codex taken over: the gateway started when down, both ids added (an id
// already there in other letter case stays as it is), saved, the launch scripts written and the
// legacy takeover applied for the port the gateway answers on. Each step's error is ignored.
asio::awaitable<void> install_clients(commands::AppRuntime& rt) {
    if (!commands::gateway_running(rt)) co_await start_gateway(rt);
    rt.config->update([](routing::AppConfig& cfg) {
        routing::settings::add_takeover_id(cfg, claude_code_id);
        routing::settings::add_takeover_id(cfg, codex_id);
    });
    (void)co_await commands::save_app_config(rt);
    routing::AppConfig live = co_await commands::effective_gateway_config(rt);
    co_await rt.runtime().run_blocking([&] {
        (void)takeover::write_launcher_scripts(rt.config_dir, live);
        (void)takeover::apply_legacy_takeover(rt.config_dir, live, "all");
    });
}

asio::awaitable<void> uninstall_clients(commands::AppRuntime& rt) {
    rt.config->update([](routing::AppConfig& cfg) {
        cfg.active_takeover_ids.clear();
        routing::settings::sync_takeover_flags(cfg);
    });
    (void)co_await commands::save_app_config(rt);
    routing::AppConfig copy = rt.config_copy();
    co_await rt.runtime().run_blocking([&] {
        (void)takeover::release_legacy_takeover(rt.config_dir, copy, "all");
    });
}

}  // namespace

asio::awaitable<void> refresh_tray_menu(commands::AppRuntime rt, TrayShell shell) {
    if (!shell.set_menu) co_return;
    const bool running = commands::gateway_running(rt);
    routing::AppConfig copy = rt.config_copy();
    takeover::ClientsEnvReport clients = co_await rt.runtime().run_blocking([&] { return takeover::clients_env_report(copy); });
    shell.set_menu(tray_menu_entries(tray_menu_state(running, copy, clients)));
}

asio::awaitable<void> tray_menu_action(commands::AppRuntime rt, TrayShell shell, std::string id) {
    try {
        if (id == "show") {
            if (shell.show_main_window) shell.show_main_window();
        } else if (id == "start") {
            co_await start_gateway(rt);
            status_changed(shell);
        } else if (id == "stop") {
            co_await commands::stop_embedded_gateway(rt);
            status_changed(shell);
        } else if (id == "install_clients") {
            co_await install_clients(rt);
            status_changed(shell);
        } else if (id == "uninstall_clients") {
            co_await uninstall_clients(rt);
            status_changed(shell);
        } else if (id == "config_dir") {
            std::filesystem::path folder = rt.config_dir;
            co_await rt.runtime().run_blocking([&] { (void)store::system::open_in_explorer(folder); });
        } else if (id == "refresh") {
            status_changed(shell);
        } else if (id == "quit") {
            if (shell.quit_app) shell.quit_app();
        }
    } catch (const std::exception& e) {
        core::log::warn(tray_log_target, "tray action failed", {{"id", id}, {"error", e.what()}});
    }
    try {
        co_await refresh_tray_menu(rt, shell);
    } catch (const std::exception& e) {
        core::log::warn(tray_log_target, "tray menu refresh failed", {{"error", e.what()}});
    }
}

}  // namespace vorn::desktop
