#include "desktop/tray_actions.hpp"

#include "app/quit_task.hpp"

#include "core/log/log.hpp"
#include "core/runtime.hpp"
#include "core/os/open.hpp"
#include "takeover/commands.hpp"
#include "takeover/legacy.hpp"

namespace vorn::desktop {

namespace {

void status_changed(const TrayShell& shell) {
    if (shell.host) shell.host->emit(status_changed_event, core::json::Value(nullptr));
}

asio::awaitable<void> start_gateway(commands::AppRuntime& rt) {
    // The gateway logs its own failures (port taken, fallbacks tried).
    (void)co_await commands::start_embedded_gateway(rt);
}

// Claude Code and Codex taken over by `install_clients_env`'s body (the gateway started when
// down); the release by `uninstall_clients_env`'s. Each step's error is ignored: the menu's
// refresh shows where it stands.
asio::awaitable<void> install_clients(commands::AppRuntime& rt) {
    auto task = takeover::install_clients(rt, "all", true);
    (void)co_await std::move(task);
}

asio::awaitable<void> uninstall_clients(commands::AppRuntime& rt) {
    auto task = takeover::uninstall_clients(rt, "all");
    (void)co_await std::move(task);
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
            co_await rt.runtime().run_blocking([&] { (void)core::os::open_in_explorer(folder); });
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
