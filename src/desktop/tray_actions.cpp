#include "desktop/tray_actions.hpp"

#include "app/quit_task.hpp"
#include "commands/gateway_lifecycle.hpp"
#include "core/log/log.hpp"
#include "core/runtime.hpp"
#include "core/os/open.hpp"
#include "routing/settings/config_file.hpp"
#include "takeover/commands.hpp"
#include "takeover/legacy.hpp"

namespace vorn::desktop {

namespace {

void status_changed(const TrayShell& shell) {
    if (shell.host) shell.host->emit(status_changed_event, core::json::Value(nullptr));
}

// What an action came to: nothing to say, a success that clears the notice, or an error.
struct Outcome {
    bool clears = false;
    std::optional<std::string> error;
};

Outcome outcome_of(const core::Status& done, std::string_view failed) {
    if (done) return Outcome{.clears = true, .error = std::nullopt};
    return Outcome{.clears = false, .error = std::string(failed) + done.error().message};
}

// The clients taken over by `install_clients_env`'s body (the gateway started when down); the
// release by `uninstall_clients_env`'s.
asio::awaitable<core::Status> install_clients(commands::AppRuntime& rt) {
    auto done = co_await takeover::install_clients(rt, "all", true);
    if (!done) co_return core::fail(std::move(done.error()));
    co_return core::ok();
}

asio::awaitable<core::Status> uninstall_clients(commands::AppRuntime& rt) {
    auto done = co_await takeover::uninstall_clients(rt, "all");
    if (!done) co_return core::fail(std::move(done.error()));
    co_return core::ok();
}

asio::awaitable<core::Status> start_gateway(commands::AppRuntime& rt) {
    auto url = co_await commands::start_gateway(rt, commands::tray_lifecycle);
    if (!url) co_return core::fail(std::move(url.error()));
    co_return core::ok();
}

// The settings as they are on disk: what the menu shows is what a restart would find.
routing::AppConfig settings_on_disk(const commands::AppRuntime& rt) {
    auto loaded = routing::settings::load_config(rt.config_file);
    if (!loaded) {
        core::log::warn(app::tray_log_target, "tray could not read the settings file", {{"error", loaded.error().chain()}});
        return rt.config_copy();
    }
    routing::AppConfig cfg = std::move(loaded->config);
    routing::settings::normalize_config(cfg);
    return cfg;
}

std::optional<std::string> notice_text(const TrayShell& shell) {
    if (!shell.notice) return std::nullopt;
    std::lock_guard lock(shell.notice->lock);
    return shell.notice->error;
}

void keep_outcome(const TrayShell& shell, std::string_view id, const Outcome& outcome) {
    if (outcome.error)
        core::log::warn(app::tray_log_target, "tray action failed", {{"id", std::string(id)}, {"error", *outcome.error}});
    if (!shell.notice || (!outcome.clears && !outcome.error)) return;
    std::lock_guard lock(shell.notice->lock);
    shell.notice->error = outcome.error;
}

}  // namespace

asio::awaitable<void> refresh_tray_menu(commands::AppRuntime rt, TrayShell shell) {
    if (!shell.set_menu) co_return;
    // The same fact the window's status reads: this folder's gateway, wherever it runs.
    bool running = commands::gateway_running(rt);
    if (!running) running = (co_await commands::running_folder_gateway(rt)).has_value();
    auto [copy, clients] = co_await rt.runtime().run_blocking([&] {
        routing::AppConfig cfg = settings_on_disk(rt);
        // The desktop program's own environment dates from its start: the line says what is on disk.
        routing::ClientsEnvReport report = takeover::clients_env_report(cfg, takeover::EnvSource::Disk);
        return std::pair{std::move(cfg), std::move(report)};
    });
    TrayMenuState state = tray_menu_state(running, copy, clients);
    state.action_error = notice_text(shell);
    shell.set_menu(tray_menu_entries(state));
}

asio::awaitable<void> tray_menu_action(commands::AppRuntime rt, TrayShell shell, std::string id) {
    Outcome outcome;
    try {
        if (id == "show") {
            if (shell.show_main_window) shell.show_main_window();
        } else if (id == "start") {
            outcome = outcome_of(co_await start_gateway(rt), "启动网关失败：");
            status_changed(shell);
        } else if (id == "stop") {
            co_await commands::stop_gateway(rt, commands::tray_lifecycle);
            outcome.clears = true;
            status_changed(shell);
        } else if (id == "install_clients") {
            outcome = outcome_of(co_await install_clients(rt), "开启接管失败：");
            status_changed(shell);
        } else if (id == "uninstall_clients") {
            outcome = outcome_of(co_await uninstall_clients(rt), "关闭接管失败：");
            status_changed(shell);
        } else if (id == "config_dir") {
            std::filesystem::path folder = rt.config_dir;
            outcome = outcome_of(co_await rt.runtime().run_blocking([&] { return core::os::open_in_explorer(folder); }),
                                 "打开配置目录失败：");
        } else if (id == "refresh") {
            status_changed(shell);
        } else if (id == "quit") {
            if (shell.quit_app) shell.quit_app();
        }
    } catch (const std::exception& e) {
        outcome = Outcome{.clears = false, .error = std::string(e.what())};
    }
    keep_outcome(shell, id, outcome);
    try {
        co_await refresh_tray_menu(rt, shell);
    } catch (const std::exception& e) {
        core::log::warn(app::tray_log_target, "tray menu refresh failed", {{"error", e.what()}});
    }
}

}  // namespace vorn::desktop
