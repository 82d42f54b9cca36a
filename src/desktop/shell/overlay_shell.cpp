// The mascot's windows on GTK: the overlay and its menu as undecorated, transparent windows
// kept above, positions in device pixels (GTK's logical pixels × the integer scale), the
// click-through as an empty input shape, and the host's calls that reach them.

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <mutex>

#include "core/runtime.hpp"
#include "desktop/shell/desktop_app.hpp"

namespace vorn::desktop {

// Carries out the mascot's window operations on GTK windows and brings work from other threads to
// them. `GtkOverlayShell` holds just a reference to the application, so one is built on the stack
// for each piece of work; the click-through flag, which must last longer, sits on the widget.
// `run_on_shell` is the gate: on the GTK thread it calls the work directly, elsewhere it queues a
// `ShellJob` and blocks. `with_shell`, `apply_overlay_window` and `start_overlay_drag` all pass
// through it. Positions are multiplied by the scale on the way out and divided on the way in.
guint32 x_server_time(GdkWindow* window);

namespace {

using namespace std::chrono_literals;

Monitor monitor_record(GdkMonitor* monitor) {
    GdkRectangle area;
    gdk_monitor_get_geometry(monitor, &area);
    // A scale below 1 would turn the whole rectangle into zeros and break later divisions. A 1920
    // × 1080 monitor at x 1920 with scale 2 is reported as 3840 × 2160 at x 3840.
    int scale = std::max(gdk_monitor_get_scale_factor(monitor), 1);
    return Monitor{MonitorRect{area.x * scale, area.y * scale, area.width * scale, area.height * scale},
                   static_cast<double>(scale)};
}

int rounded(double v) { return static_cast<int>(std::lround(v)); }

// Key of a flag stored on the window's widget: any non-null pointer means clicks pass through,
// null removes it. Kept there, it can be applied again after mapping without a `GtkOverlayShell`
// at hand.
constexpr const char* ignore_mouse_key = "vorn-ignore-mouse";

// The window's input shape: empty lets every click through, none takes them all.
void apply_input_shape(GtkWidget* widget) {
    GdkWindow* gdk = gtk_widget_get_window(widget);
    if (!gdk) return;
    if (g_object_get_data(G_OBJECT(widget), ignore_mouse_key)) {
        cairo_region_t* empty = cairo_region_create();
        // An empty region and a null one are opposites here: empty leaves no pixel that takes
        // input, null removes the shape so the whole window takes it again.
        gdk_window_input_shape_combine_region(gdk, empty, 0, 0);
        cairo_region_destroy(empty);
    } else {
        gdk_window_input_shape_combine_region(gdk, nullptr, 0, 0);
    }
}

// The window manager takes a shape over into the window's frame only once it manages the
// window: the shape is set again when the window is mapped, and once more a moment later.
gboolean on_mapped(GtkWidget* widget, GdkEvent*, gpointer) {
    apply_input_shape(widget);
    // The reference keeps the widget's memory valid for the 250 ms even if the window is destroyed
    // meanwhile; `apply_input_shape` then finds no GdkWindow and returns. The timer's destroy
    // notify gives the reference back.
    g_object_ref(widget);
    g_timeout_add_full(G_PRIORITY_DEFAULT, 250,
                       [](gpointer p) -> gboolean {
                           apply_input_shape(GTK_WIDGET(p));
                           return G_SOURCE_REMOVE;
                       },
                       widget, [](gpointer p) { g_object_unref(p); });
    return FALSE;
}

// Shared by a menu window's two focus handlers. The host is held rather than the application,
// because the close is queued and the application may be gone when it runs.
struct MenuWatch {
    std::shared_ptr<DesktopHost> host;
    MenuFocusWatch watch;
};

gboolean on_menu_focus_in(GtkWidget*, GdkEvent*, gpointer data) {
    // Records that the menu has had the focus; `on_menu_focus_out` asks the same watch whether a
    // loss should close it.
    static_cast<MenuWatch*>(data)->watch.focused();
    return FALSE;
}

gboolean on_menu_focus_out(GtkWidget*, GdkEvent*, gpointer data);

class GtkOverlayShell final : public OverlayShell {
public:
    explicit GtkOverlayShell(DesktopApp& app) : app_(app) {}

    bool has_window(std::string_view label) override { return app_.window(label) != nullptr; }

    core::Result<std::vector<Monitor>> monitors() override {
        GdkDisplay* display = gdk_display_get_default();
        if (!display) return core::fail("没有显示器连接");
        std::vector<Monitor> list;
        for (int i = 0; i < gdk_display_get_n_monitors(display); ++i) {
            if (GdkMonitor* m = gdk_display_get_monitor(display, i)) list.push_back(monitor_record(m));
        }
        return list;
    }

    core::Result<std::optional<Monitor>> primary_monitor() override {
        GdkDisplay* display = gdk_display_get_default();
        if (!display) return core::fail("没有显示器连接");
        GdkMonitor* m = gdk_display_get_primary_monitor(display);
        // No primary monitor is a success with an empty value; the error is kept for having no
        // display at all.
        if (!m) return std::optional<Monitor>();
        return std::optional<Monitor>(monitor_record(m));
    }

    core::Result<std::optional<Monitor>> monitor_of(std::string_view label) override {
        auto w = find(label);
        if (!w) return core::fail(std::move(w.error()));
        GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET((*w)->window));
        // A window not yet realized has no monitor, which is reported as empty and not as a
        // failure. `frame_of` treats the same state as an error.
        if (!gdk) return std::optional<Monitor>();
        GdkMonitor* m = gdk_display_get_monitor_at_window(gdk_window_get_display(gdk), gdk);
        if (!m) return std::optional<Monitor>();
        return std::optional<Monitor>(monitor_record(m));
    }

    core::Result<Point> outer_position(std::string_view label) override {
        auto frame = frame_of(label);
        if (!frame) return core::fail(std::move(frame.error()));
        // The second lookup cannot miss: `frame_of` has just found the label and nothing on the
        // GTK thread runs in between.
        int s = scale(**find(label));
        return Point{frame->x * s, frame->y * s};
    }

    core::Result<Extent> outer_size(std::string_view label) override {
        auto frame = frame_of(label);
        if (!frame) return core::fail(std::move(frame.error()));
        int s = scale(**find(label));
        // Clamped before the cast, since a negative number would wrap to a huge unsigned one: -1
        // would become 4294967295.
        return Extent{static_cast<std::uint32_t>(std::max(frame->width * s, 0)),
                      static_cast<std::uint32_t>(std::max(frame->height * s, 0))};
    }

    core::Result<double> scale_factor(std::string_view label) override {
        auto w = find(label);
        if (!w) return core::fail(std::move(w.error()));
        return static_cast<double>(scale(**w));
    }

    core::Result<std::pair<double, double>> cursor_position() override {
        GdkDisplay* display = gdk_display_get_default();
        GdkSeat* seat = display ? gdk_display_get_default_seat(display) : nullptr;
        GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
        if (!pointer) return core::fail("没有指针设备");
        double x = 0, y = 0;
        gdk_device_get_position_double(pointer, nullptr, &x, &y);
        int s = 1;
        // The pointer's position is logical, so it is scaled by the monitor under it: (100.5, 40)
        // on a scale 2 monitor gives (201, 80). With no monitor found the factor stays 1.
        if (GdkMonitor* m = gdk_display_get_monitor_at_point(display, static_cast<int>(x), static_cast<int>(y)))
            s = std::max(gdk_monitor_get_scale_factor(m), 1);
        return std::pair{x * s, y * s};
    }

    core::Status create_window(const MascotWindowOptions& options) override {
        if (has_window(options.label)) return core::fail("窗口已存在: " + options.label);
        GdkScreen* screen = gdk_screen_get_default();
        GdkVisual* visual = screen ? gdk_screen_get_rgba_visual(screen) : nullptr;
        // Checked before anything is created, so a display without an alpha visual fails here and
        // leaves no half-made window behind.
        if (!visual) return core::fail("显示器不支持透明窗口");
        WindowConfig config;
        config.label = options.label;
        config.page = options.page;
        config.title = options.title;
        // Equal minimum and maximum pin the size. Rounding comes first and the floor of 1 after
        // it, so 0.3 becomes 1 and not 0.
        config.width = config.min_width = config.max_width = std::max(rounded(options.width), 1);
        config.height = config.min_height = config.max_height = std::max(rounded(options.height), 1);
        // Kept hidden until the visual, the hints, the position and the handlers below are set;
        // the show at the end is then the first thing the user sees.
        config.visible = false;
        config.skip_taskbar = true;
        config.background = Rgba{0, 0, 0, 0};
        ShellWindow& w = app_.open_window(config);
        GtkWidget* widget = GTK_WIDGET(w.window);
        // GTK takes the visual when a widget is realized, so it has to be chosen before that.
        // App-paintable then stops the theme from painting a background over the transparency.
        gtk_widget_set_visual(widget, visual);
        gtk_widget_set_app_paintable(widget, TRUE);
        gtk_window_set_decorated(w.window, FALSE);
        gtk_window_set_resizable(w.window, FALSE);
        gtk_window_set_skip_pager_hint(w.window, TRUE);
        gtk_window_set_keep_above(w.window, TRUE);
        gtk_window_set_keep_below(w.window, FALSE);
        // A window that is not resizable takes its size from what its content requests, so the
        // view has to ask for the full size.
        gtk_widget_set_size_request(GTK_WIDGET(w.view), config.width, config.height);
        if (options.logical_position) {
            // This position is already logical and goes to GTK unscaled, unlike the device pixels
            // `move_window` receives.
            gtk_window_move(w.window, rounded(options.logical_position->first), rounded(options.logical_position->second));
        }
        g_signal_connect(widget, "map-event", G_CALLBACK(on_mapped), nullptr);
        if (options.close_on_focus_loss) {
            auto* watch = new MenuWatch{app_.host(), MenuFocusWatch()};
            g_signal_connect(w.window, "focus-in-event", G_CALLBACK(on_menu_focus_in), watch);
            // The focus-out connection owns `watch` and deletes it when its closure goes; the
            // focus-in one only borrows it. Removing focus-out alone would leave focus-in with a
            // dead pointer.
            g_signal_connect_data(w.window, "focus-out-event", G_CALLBACK(on_menu_focus_out), watch,
                                  [](gpointer p, GClosure*) { delete static_cast<MenuWatch*>(p); }, GConnectFlags{});
        }
        gtk_widget_show(widget);
        return core::ok();
    }

    core::Status move_window(std::string_view label, Point position) override {
        auto w = find(label);
        if (!w) return core::fail(std::move(w.error()));
        int s = scale(**w);
        // Integer division drops the remainder: x 101 at scale 2 moves to logical 50, which is
        // device pixel 100. Reading the position back can therefore differ by up to scale - 1.
        gtk_window_move((*w)->window, position.x / s, position.y / s);
        return core::ok();
    }

    core::Status set_inner_size(std::string_view label, double width, double height) override {
        auto w = find(label);
        if (!w) return core::fail(std::move(w.error()));
        // Width and height are logical pixels, so no scale is applied, in contrast to
        // `outer_size`, which reports device pixels.
        int lw = std::max(rounded(width), 1), lh = std::max(rounded(height), 1);
        GdkGeometry hints{};
        // The pinned limits must move along with the size; left at the old values they would hold
        // the window at its former size. The view's request is changed for the same reason.
        hints.min_width = hints.max_width = lw;
        hints.min_height = hints.max_height = lh;
        gtk_window_set_geometry_hints((*w)->window, nullptr, &hints,
                                      GdkWindowHints(GDK_HINT_MIN_SIZE | GDK_HINT_MAX_SIZE));
        gtk_widget_set_size_request(GTK_WIDGET((*w)->view), lw, lh);
        gtk_window_resize((*w)->window, lw, lh);
        return core::ok();
    }

    core::Status set_ignore_mouse(std::string_view label, bool ignore) override {
        auto w = find(label);
        if (!w) return core::fail(std::move(w.error()));
        GtkWidget* widget = GTK_WIDGET((*w)->window);
        // An input shape needs a GdkWindow, so one is created now if the window has not been shown
        // yet.
        gtk_widget_realize(widget);
        if (!gtk_widget_get_window(widget)) return core::fail("窗口尚未创建");
        // The flag is stored before the shape is applied because `apply_input_shape` reads it, as
        // do the later calls from `on_mapped`.
        g_object_set_data(G_OBJECT(widget), ignore_mouse_key, ignore ? GINT_TO_POINTER(1) : nullptr);
        apply_input_shape(widget);
        return core::ok();
    }

    core::Status set_keep_above(std::string_view label, bool above) override {
        auto w = find(label);
        if (!w) return core::fail(std::move(w.error()));
        gtk_window_set_keep_above((*w)->window, above);
        return core::ok();
    }

    // The window manager draws no shadow around an undecorated window: nothing to switch.
    core::Status set_shadow(std::string_view label, bool) override {
        auto w = find(label);
        if (!w) return core::fail(std::move(w.error()));
        return core::ok();
    }

    core::Status set_opacity(std::string_view label, double opacity) override {
        auto w = find(label);
        if (!w) return core::fail(std::move(w.error()));
        // Opacity goes on the web view, not the window, and is clamped: 1.5 is taken as 1.0.
        gtk_widget_set_opacity(GTK_WIDGET((*w)->view), std::clamp(opacity, 0.0, 1.0));
        return core::ok();
    }

    core::Status focus_window(std::string_view label) override {
        auto w = find(label);
        if (!w) return core::fail(std::move(w.error()));
        GtkWidget* widget = GTK_WIDGET((*w)->window);
        // Shown first so that the GdkWindow exists when its server time is read. A current
        // timestamp matters because window managers may refuse focus to a request that looks
        // stale.
        gtk_widget_show(widget);
        gtk_window_present_with_time((*w)->window, x_server_time(gtk_widget_get_window(widget)));
        return core::ok();
    }

    core::Status close_window(std::string_view label) override { return destroy_window(label); }

    core::Status destroy_window(std::string_view label) override {
        auto w = find(label);
        if (!w) return core::fail(std::move(w.error()));
        // The ShellWindow behind `w` is gone after this call and must not be used again.
        app_.remove_window(label);
        return core::ok();
    }

    void emit(std::string_view event, const core::json::Value& payload) override {
        app_.deliver_event(std::nullopt, event, payload);
    }

private:
    core::Result<ShellWindow*> find(std::string_view label) {
        ShellWindow* w = app_.window(label);
        if (!w || !w->window) return core::fail("窗口不存在: " + std::string(label));
        return w;
    }
    static int scale(const ShellWindow& w) { return std::max(gtk_widget_get_scale_factor(GTK_WIDGET(w.window)), 1); }

    core::Result<GdkRectangle> frame_of(std::string_view label) {
        auto w = find(label);
        if (!w) return core::fail(std::move(w.error()));
        GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET((*w)->window));
        if (!gdk) return core::fail("窗口尚未创建");
        GdkRectangle frame{};
        gdk_window_get_frame_extents(gdk, &frame);
        return frame;
    }

    DesktopApp& app_;
};

gboolean on_menu_focus_out(GtkWidget*, GdkEvent*, gpointer data) {
    auto* menu = static_cast<MenuWatch*>(data);
    if (!menu->watch.closes_on_focus_loss()) return FALSE;
    // Closed from the loop, not inside the window's own signal.
    DesktopApp::post([host = menu->host] {
        // Looked up when the queued job runs, not when the focus was lost; by then the application
        // may be detached and the close is dropped.
        if (DesktopApp* app = host->app()) {
            GtkOverlayShell shell(*app);
            close_pet_menu(shell);
        }
    });
    return FALSE;
}

// A job handed to the GTK thread that the waiter may give up on before it starts.
struct ShellJob {
    std::mutex mutex;
    std::condition_variable changed;
    // Guarded by `mutex`. The job goes waiting, running, done, or else waiting, abandoned.
    // Whichever side takes the lock first decides: a started job cannot be abandoned and an
    // abandoned one never starts.
    enum class State { waiting, running, done, abandoned } state = State::waiting;
    core::Status outcome;
};

}  // namespace

core::Status DesktopHost::run_on_shell(const std::function<core::Status(OverlayShell&)>& work) {
    // Queuing and then waiting on the GTK thread itself would block the loop that has to run the
    // job, so the work is called directly.
    if (g_main_context_is_owner(g_main_context_default())) {
        if (!app_) return core::fail(std::string(overlay_missing_text));
        GtkOverlayShell shell(*app_);
        return work(shell);
    }
    auto job = std::make_shared<ShellJob>();
    // `work` is captured by reference although the job may outlive this call. That holds because
    // the caller returns only after the job is done or marked abandoned, and an abandoned job
    // returns before touching `work`. The job record itself is shared, so both sides can still
    // reach it.
    DesktopApp::post([self = shared_from_this(), job, &work] {
        {
            std::lock_guard lock(job->mutex);
            if (job->state == ShellJob::State::abandoned) return;
            job->state = ShellJob::State::running;
        }
        // Stands as the answer when the application is already gone. The work below runs without
        // the mutex, so a waiter whose time runs out can still take the lock and see that it is
        // running.
        core::Status outcome = core::fail(std::string(overlay_missing_text));
        if (self->app_) {
            GtkOverlayShell shell(*self->app_);
            outcome = work(shell);
        }
        std::lock_guard lock(job->mutex);
        job->outcome = std::move(outcome);
        job->state = ShellJob::State::done;
        job->changed.notify_all();
    });
    std::unique_lock lock(job->mutex);
    // The loop may have ended: a job not started in time is dropped; a started one is awaited.
    if (!job->changed.wait_for(lock, 10s, [&] { return job->state == ShellJob::State::done; })) {
        if (job->state == ShellJob::State::waiting) {
            job->state = ShellJob::State::abandoned;
            return core::fail(std::string(overlay_missing_text));
        }
        // No time limit here: the running work still uses the caller's `work` and whatever that
        // refers to, so returning early would leave it with dangling references.
        job->changed.wait(lock, [&] { return job->state == ShellJob::State::done; });
    }
    return std::move(job->outcome);
}

asio::awaitable<core::Status> DesktopHost::with_shell(std::function<core::Status(OverlayShell&)> work) {
    auto self = shared_from_this();
    auto wait = [self, work = std::move(work)]() { return self->run_on_shell(work); };
    // `run_on_shell` blocks its thread, so it goes to the blocking pool and the coroutine's own
    // thread stays free. The callable owns `work` and a share of the host for as long as it runs.
    auto outcome = co_await runtime_.runtime().run_blocking(std::move(wait));
    co_return outcome;
}

core::Status DesktopHost::apply_overlay_window(routing::OverlayConfig& overlay) {
    commands::AppRuntime runtime = runtime_;
    // `overlay` can be taken by reference because `run_on_shell` does not return while the work
    // may still use it. The store callback keeps its own copy of the runtime.
    return run_on_shell([&overlay, runtime](OverlayShell& shell) {
        StoreOverlay store = [runtime](const routing::OverlayConfig& now) { store_overlay_settings(runtime, now); };
        return sync_overlay_window(shell, overlay, store);
    });
}

core::Status DesktopHost::start_overlay_drag() {
    return run_on_shell([this](OverlayShell&) -> core::Status {
        // `app_` is read inside the job because it belongs to the GTK thread; this function may be
        // called from another one.
        ShellWindow* overlay = app_ ? app_->window(overlay_label) : nullptr;
        if (!overlay) return core::fail(std::string(overlay_missing_text));
        GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(overlay->window));
        GdkSeat* seat = gdk_display_get_default_seat(display);
        GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
        if (!pointer) return core::fail("没有指针设备");
        GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(overlay->window));
        GdkModifierType mask{};
        if (gdk) gdk_device_get_state(pointer, gdk, nullptr, &mask);
        // The button held down, the first one when the drag starts without a press.
        int button = (mask & GDK_BUTTON3_MASK) ? 3 : (mask & GDK_BUTTON2_MASK) ? 2 : 1;
        int x = 0, y = 0;
        // Left in logical root coordinates, which `gtk_window_begin_move_drag` expects; scaling as
        // in `cursor_position` would be wrong here.
        gdk_device_get_position(pointer, nullptr, &x, &y);
        gtk_window_begin_move_drag(overlay->window, button, x, y, x_server_time(gdk));
        return core::ok();
    });
}

}  // namespace vorn::desktop
