// `main`'s lifecycle: closing it to the tray or quitting, its size remembered and restored,
// and the quit.


#include <cmath>

#include "app/quit.hpp"
#include "core/log/log.hpp"
#include "core/runtime.hpp"
#include "app/quit_task.hpp"
#include "desktop/shell/desktop_app.hpp"
#include "desktop/tray_menu.hpp"
#include "desktop/window_state.hpp"

namespace vorn::desktop {

namespace {

// Closing `main` either quits or hides it, by a setting read at each close. Its resizes go into
// the shared window size memory, and a stored size is put back while the handlers are being
// attached. Both signal handlers work from one heap record. Quitting is split: `quit_app` sets
// flags and spawns a task, and the GTK loop ends later, when that task asks for it.
constexpr std::string_view close_to_tray_event = "vorn://close-to-tray";

struct MainLifecycle {
    DesktopApp* app;
    std::filesystem::path config_dir;
};

gboolean on_main_delete(GtkWidget*, GdkEvent*, gpointer data) {
    auto* life = static_cast<MainLifecycle*>(data);
    DesktopApp& app = *life->app;
    if (!close_to_tray_setting(*app.runtime().config)) {
        app.quit_app();
        // TRUE on both paths stops GTK's default answer to a close, which destroys the window.
        return TRUE;
    }
    app.deliver_event(std::nullopt, close_to_tray_event, core::json::Value());
    app.hide_main_window();
    return TRUE;
}

double window_scale(GtkWidget* widget) {
    int scale = gtk_widget_get_scale_factor(widget);
    return scale > 0 ? static_cast<double>(scale) : 1.0;
}

gboolean on_main_configure(GtkWidget* widget, GdkEventConfigure* event, gpointer data) {
    auto* life = static_cast<MainLifecycle*>(data);
    double scale = window_scale(widget);
    // The event carries logical pixels, while the helper is given device pixels and the scale: 800
    // × 600 at scale 2 goes in as 1600, 1200 and 2.
    WindowSize size = logical_window_size(event->width * scale, event->height * scale, scale);
    window_size_memory().remember(size, life->config_dir);
    return FALSE;
}

// The monitor `main` is on, in device pixels.
std::optional<MonitorRect> monitor_of(GtkWidget* widget) {
    GdkWindow* gdk = gtk_widget_get_window(widget);
    GdkDisplay* display = gtk_widget_get_display(widget);
    GdkMonitor* monitor = gdk ? gdk_display_get_monitor_at_window(display, gdk) : gdk_display_get_primary_monitor(display);
    if (!monitor) return std::nullopt;
    GdkRectangle area;
    gdk_monitor_get_geometry(monitor, &area);
    int scale = gdk_monitor_get_scale_factor(monitor);
    return MonitorRect{area.x * scale, area.y * scale, area.width * scale, area.height * scale};
}

// Before `main` is first shown: the stored size, fitted to its monitor.
void restore_window_size(ShellWindow& main, const std::filesystem::path& config_dir) {
    GtkWidget* widget = GTK_WIDGET(main.window);
    // Realizing creates the GdkWindow without showing it, so `monitor_of` can look the monitor up
    // by window instead of falling back to the primary one.
    gtk_widget_realize(widget);
    std::optional<WindowSize> size = stored_window_size(config_dir, monitor_of(widget), window_scale(widget));
    if (!size) return;
    int width = static_cast<int>(std::lround(size->width));
    int height = static_cast<int>(std::lround(size->height));
    // Rounding can reach zero (0.4 becomes 0). Such a size is logged and dropped, and the window
    // keeps the size it had.
    if (width <= 0 || height <= 0) {
        core::log::warn(window_state_log_target, window_state_resize_failed_text, {{"error", "invalid size"}});
        return;
    }
    gtk_window_resize(main.window, width, height);
    window_size_memory().restored(*size);
}

}  // namespace

void DesktopApp::attach_main_lifecycle(ShellWindow& main) {
    auto* life = new MainLifecycle{this, runtime_.config_dir};
    // This connection owns `life` and deletes it when its closure goes. The configure handler
    // below borrows the same pointer, so the two must be disconnected together.
    g_signal_connect_data(main.window, "delete-event", G_CALLBACK(on_main_delete), life,
                          [](gpointer p, GClosure*) { delete static_cast<MainLifecycle*>(p); }, GConnectFlags{});
    restore_window_size(main, runtime_.config_dir);
    g_signal_connect(main.window, "configure-event", G_CALLBACK(on_main_configure), life);
}

void DesktopApp::hide_main_window() {
    ShellWindow* main = window(main_label);
    if (!main) return;
    gtk_widget_hide(GTK_WIDGET(main->window));
    gtk_window_set_skip_taskbar_hint(main->window, FALSE);
}

void DesktopApp::quit_app() {
    commands::set_quitting(runtime_);
    quit_started_ = true;
    app::QuitSteps steps;
    commands::AppRuntime runtime = runtime_;
    steps.cleanup = [runtime]() -> asio::awaitable<core::Status> {
        co_await app::quit_cleanup_as_configured(runtime);
        co_return core::ok();
    };
    steps.request_exit = [] {
        // The quit task runs on the runtime, but `gtk_main_quit` belongs on the GTK thread. The
        // true below means the request was queued, not that the loop has ended.
        DesktopApp::post([] { gtk_main_quit(); });
        return true;
    };
    runtime_.runtime().spawn(app::quit_task(std::move(steps)));
}

}  // namespace vorn::desktop
