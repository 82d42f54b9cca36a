#include "desktop/shell/startup.hpp"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <signal.h>

#include <cstdio>
#include <iostream>
#include <memory>

#include "commands/runtime.hpp"
#include "core/log/log.hpp"
#include "core/runtime.hpp"
#include "desktop/app_context.hpp"
#include "desktop/shell/desktop_app.hpp"
#include "webui/all_commands.hpp"

namespace vorn::desktop {

namespace {

constexpr int failure_status = 101;

gboolean quit_loop(gpointer) {
    gtk_main_quit();
    return G_SOURCE_CONTINUE;
}

}  // namespace

int desktop_main(int argc, char** argv) {
    ::signal(SIGPIPE, SIG_IGN);
    gdk_set_allowed_backends("x11");

    auto runtime = std::make_unique<core::Runtime>();
    runtime->start();
    auto made = commands::init_app_runtime(*runtime);
    if (!made) {
        std::cerr << "failed to initialize VORN runtime: " << made.error().report() << '\n';
        return failure_status;
    }
    commands::AppRuntime app_runtime = std::move(*made);

    if (auto logging = core::log::init_logging(app_runtime.log_file, {.console = true}); !logging) {
        std::cerr << "failed to initialize logging: " << logging.error().report() << '\n';
        return failure_status;
    }

    std::unique_ptr<const AppContext> context = build_app_context_on_thread();

    if (!gtk_init_check(&argc, &argv)) {
        std::cerr << "error while building VORN: no display\n";
        return failure_status;
    }
    commands::CommandRegistry registry = webui::all_commands();
    int status = 0;
    {
        DesktopApp app(*context, app_runtime, registry, shell_options_from_env());
        if (auto created = app.create_main_window(); !created) {
            std::cerr << "error while building VORN: " << created.error().chain() << '\n';
            return failure_status;
        }
        ShellWindow* main = app.window(main_label);
        gtk_window_set_skip_taskbar_hint(main->window, FALSE);
        gtk_widget_show(GTK_WIDGET(main->window));
        gtk_window_present(main->window);

        g_unix_signal_add(SIGTERM, quit_loop, nullptr);
        g_unix_signal_add(SIGINT, quit_loop, nullptr);
        gtk_main();
        commands::set_quitting(app_runtime);
    }
    commands::shutdown_app_runtime(app_runtime);
    runtime->stop();
    runtime->join();
    return status;
}

}  // namespace vorn::desktop
