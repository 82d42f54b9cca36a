#include "desktop/shell/startup.hpp"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <signal.h>

#include <cstdlib>
#include <iostream>
#include <memory>
#include <variant>

#include "agent/run/agent_instance.hpp"
#include "app/quit.hpp"
#include "commands/runtime.hpp"
#include "core/fs/files.hpp"
#include "core/log/log.hpp"
#include "core/runtime.hpp"
#include "desktop/app_context.hpp"
#include "app/exit.hpp"
#include "desktop/instance.hpp"
#include "desktop/shell/desktop_app.hpp"
#include "desktop/shell/desktop_commands.hpp"
#include "takeover/hooks.hpp"
#include "app/all_commands.hpp"
#include "webui/server.hpp"

namespace vorn::desktop {

namespace {

constexpr int failure_status = 101;

// SIGTERM and SIGINT quit as the tray's quit does.
gboolean quit_on_signal(gpointer data) {
    static_cast<DesktopApp*>(data)->quit_app();
    return G_SOURCE_CONTINUE;
}

// The web interface's start as the host offers it: the server kept behind the slot's handle.
std::function<asio::awaitable<core::Result<commands::WebUiHandle>>(std::uint16_t)> web_ui_starter(
    commands::AppRuntime runtime, const commands::CommandRegistry& registry) {
    return [runtime, &registry](std::uint16_t port) -> asio::awaitable<core::Result<commands::WebUiHandle>> {
        auto started = co_await webui::start_web_ui_handle(runtime, port, registry);
        co_return started;
    };
}

std::optional<std::filesystem::path> runtime_dir() {
    const char* dir = std::getenv("XDG_RUNTIME_DIR");
    if (!dir || !*dir) return std::nullopt;
    return std::filesystem::path(dir);
}

// The bus's own thread writes what the main loop has queued on the session bus, the tray menu's
// reply to the click on "退出" among it; the process waits for that before it ends.
void flush_session_bus() {
    // Only a bus that is set up: asking for one where there is none could launch one.
    const char* address = g_getenv("DBUS_SESSION_BUS_ADDRESS");
    if (!address || !*address) return;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (!bus) return;
    g_dbus_connection_flush_sync(bus, nullptr, nullptr);
    g_object_unref(bus);
}

// Once the windows exist: the instance server, the start-up task, `main` presented.
std::unique_ptr<InstanceServer> setup_app(DesktopApp& app, std::optional<Primary> primary) {
    std::unique_ptr<InstanceServer> server;
    if (primary) {
        auto host = app.host();
        server = std::make_unique<InstanceServer>(std::move(*primary), [host] {
            DesktopApp::post([host] {
                if (DesktopApp* a = host->app()) a->show_main_window();
            });
        });
    }
    commands::AppRuntime runtime = app.runtime();
    // The start-up task may start the gateway and restore takeovers: the tray's lines are read
    // again once it has run.
    runtime.runtime().spawn([](commands::AppRuntime rt, std::shared_ptr<DesktopHost> host, TrayShell tray) -> asio::awaitable<void> {
        co_await app::run_startup_task(rt, host);
        co_await refresh_tray_menu(rt, std::move(tray));
    }(runtime, app.host(), app.tray_shell()));
    if (ShellWindow* main = app.window(main_label)) {
        gtk_window_set_skip_taskbar_hint(main->window, FALSE);
        gtk_widget_show(GTK_WIDGET(main->window));
        gtk_window_present(main->window);
    }
    return server;
}

}  // namespace

int desktop_main(int argc, char** argv) {
    ::signal(SIGPIPE, SIG_IGN);
    gdk_set_allowed_backends("x11");

    auto runtime = std::make_unique<core::Runtime>();
    runtime->start();
    auto finish = [&](int status) {
        runtime->stop();
        runtime->join();
        return status;
    };

    commands::RuntimeOptions runtime_options;
    runtime_options.hooks = takeover::runtime_hooks();
    auto made = commands::init_app_runtime(*runtime, std::move(runtime_options));
    if (!made) {
        std::cerr << "failed to initialize VORN runtime\n" << made.error().report() << '\n';
        return finish(failure_status);
    }
    commands::AppRuntime app_runtime = std::move(*made);
    // The program's agent: its windows' commands act for it, and the quit stops its runs.
    auto agent_instance = std::make_shared<agent::AgentInstance>();
    commands::add_quit_hook(app_runtime, [agent_instance] {
        agent_instance->stop_and_wait();
        return core::ok();
    });
    auto end_runtime = [&](int status) {
        commands::shutdown_app_runtime(app_runtime);
        return finish(status);
    };

    core::Status logging = core::fs::create_folders(app_runtime.log_file.parent_path());
    if (logging) logging = core::log::init_logging(app_runtime.log_file, {.console = true});
    if (!logging) {
        std::cerr << "failed to initialize logging\n" << logging.error().report() << '\n';
        return end_runtime(failure_status);
    }
    app::start_log_cleanup(app_runtime);

    std::optional<Primary> primary;
    InstanceCheck check = acquire_single_instance(instance_folder(runtime_dir(), app_runtime.config_dir));
    if (std::holds_alternative<AlreadyRunning>(check)) {
        core::log::info(desktop_log_target, "已有 VORN 实例在运行，已请求其显示主窗口，本进程退出");
        return end_runtime(0);
    }
    if (std::holds_alternative<PortBusy>(check)) {
        core::log::warn(desktop_log_target, "单实例控制口被占用且无 VORN 应答，跳过单实例保护继续启动");
    } else {
        primary.emplace(std::move(std::get<Primary>(check)));
    }

    commands::CommandRegistry registry = vorn::app::all_commands(agent_instance);
    register_desktop_commands(registry);
    std::unique_ptr<const AppContext> context = build_app_context_on_thread(registry);

    if (!gtk_init_check(&argc, &argv)) {
        std::cerr << "error while building VORN\n" << "no display could be opened\n";
        return end_runtime(failure_status);
    }
    {
        DesktopApp app(*context, app_runtime, registry, shell_options_from_env());
        app.host()->web_ui_starter = web_ui_starter(app_runtime, registry);
        if (auto created = app.create_main_window(); !created) {
            std::cerr << "error while building VORN\n" << created.error().report() << '\n';
            return end_runtime(failure_status);
        }
        if (auto tray = app.build_tray(); !tray) {
            std::cerr << "error while building VORN\n" << tray.error().report() << '\n';
            return end_runtime(failure_status);
        }
        std::unique_ptr<InstanceServer> instance = setup_app(app, std::move(primary));

        guint term = g_unix_signal_add(SIGTERM, quit_on_signal, &app);
        guint interrupt = g_unix_signal_add(SIGINT, quit_on_signal, &app);
        gtk_main();
        g_source_remove(term);
        g_source_remove(interrupt);

        // The exit hook: the quitting flag first, then the web interface, the quit clean-up
        // (unless the quit task ran it), then the runtime.
        commands::set_quitting(app_runtime);
        app::stop_webui_on_exit(app_runtime);
        if (!app.quit_started()) app::quit_cleanup_on_exit(app_runtime);
        instance.reset();
    }
    flush_session_bus();
    return end_runtime(0);
}

}  // namespace vorn::desktop
