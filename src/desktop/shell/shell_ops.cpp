// The shell operations a page may call (after the allow-list admitted them): events, the
// launcher's open, and reads of the application, its windows and their views, with the
// internal maximise toggle and (Debug builds) the developer tools. Every other operation of
// the table answers "Command <key> not found": images, menus, tray icons, paths and resources
// are not built, so a page can neither read files through them nor put menus and icons up.

#include <cstdio>
#include <functional>
#include <string>
#include <unordered_map>

#include "core/json/value.hpp"
#include "desktop/launcher.hpp"
#include "desktop/shell/desktop_app.hpp"

namespace vorn::desktop {

namespace {

using core::json::Value;
using Answer = std::expected<Value, std::string>;

Value point(int x, int y) {
    Value v = Value::object();
    v.set("x", Value(x));
    v.set("y", Value(y));
    return v;
}
Value extent(int w, int h) {
    Value v = Value::object();
    v.set("width", Value(w));
    v.set("height", Value(h));
    return v;
}

Value monitor_value(GdkMonitor* monitor) {
    if (!monitor) return Value(nullptr);
    GdkRectangle area;
    gdk_monitor_get_geometry(monitor, &area);
    int scale = gdk_monitor_get_scale_factor(monitor);
    const char* model = gdk_monitor_get_model(monitor);
    Value v = Value::object();
    v.set("name", model ? Value(model) : Value(nullptr));
    v.set("position", point(area.x * scale, area.y * scale));
    v.set("size", extent(area.width * scale, area.height * scale));
    v.set("scaleFactor", Value(scale));
    return v;
}

std::string_view string_arg(const Value& args, std::string_view key) {
    const std::string* s = args.get_string(key);
    return s ? std::string_view(*s) : std::string_view{};
}

struct OpContext {
    DesktopApp& app;
    ShellWindow& window;
    const Value& args;
    [[nodiscard]] int scale() const { return gtk_widget_get_scale_factor(GTK_WIDGET(window.window)); }
    [[nodiscard]] GdkDisplay* display() const { return gtk_widget_get_display(GTK_WIDGET(window.window)); }
};

using Operation = std::function<Answer(OpContext&)>;

Answer flag(bool b) { return Value(b); }

const std::unordered_map<std::string, Operation>& operations() {
    static const std::unordered_map<std::string, Operation> table = [] {
        std::unordered_map<std::string, Operation> t;
        // -- events --
        t["shell:event|emit"] = [](OpContext& c) -> Answer {
            std::string_view name = string_arg(c.args, "event");
            if (name.empty()) return std::unexpected(std::string("事件名不能为空"));
            const Value* payload = c.args.find("payload");
            c.app.deliver_event(std::nullopt, name, payload ? *payload : Value(nullptr));
            return Value(nullptr);
        };
        t["shell:event|emit_to"] = [](OpContext& c) -> Answer {
            std::string_view name = string_arg(c.args, "event");
            if (name.empty()) return std::unexpected(std::string("事件名不能为空"));
            const Value* payload = c.args.find("payload");
            c.app.deliver_event(string_arg(c.args, "target"), name, payload ? *payload : Value(nullptr));
            return Value(nullptr);
        };
        // Listening is kept by the page's own script; the calls only pass the allow-list.
        t["shell:event|listen"] = [](OpContext&) -> Answer { return Value(nullptr); };
        t["shell:event|unlisten"] = [](OpContext&) -> Answer { return Value(nullptr); };
        // -- the launcher --
        t["shell:launcher|open"] = [](OpContext& c) -> Answer {
            std::string_view address = string_arg(c.args, "url");
            if (!c.app.context().config.launcher_open_from_pages || !launcher_admits(address)) {
                return std::unexpected("不允许打开此地址: " + std::string(address));
            }
            if (auto opened = open_with_default_handler(address); !opened) return std::unexpected(opened.error().chain());
            return Value(nullptr);
        };
        // -- application reads --
        t["shell:app|name"] = [](OpContext& c) -> Answer { return Value(c.app.context().package.name); };
        t["shell:app|version"] = [](OpContext& c) -> Answer { return Value(c.app.context().config.version); };
        t["shell:app|identifier"] = [](OpContext& c) -> Answer { return Value(c.app.context().config.identifier); };
        t["shell:app|shell_version"] = [](OpContext&) -> Answer {
            char text[64];
            std::snprintf(text, sizeof text, "webkitgtk %u.%u.%u", webkit_get_major_version(),
                          webkit_get_minor_version(), webkit_get_micro_version());
            return Value(std::string(text));
        };
        t["shell:app|bundle_type"] = [](OpContext&) -> Answer { return Value(nullptr); };
        t["shell:app|supports_many_windows"] = [](OpContext&) -> Answer { return Value(true); };
        // -- window reads and the maximise toggle --
        t["shell:window|activity_name"] = [](OpContext&) -> Answer { return Value(nullptr); };
        t["shell:window|scene_identifier"] = [](OpContext&) -> Answer { return Value(nullptr); };
        t["shell:window|list"] = [](OpContext& c) -> Answer {
            Value labels = Value::array();
            for (const auto& entry : c.app.windows()) labels.push(Value(entry.first));
            return labels;
        };
        t["shell:window|available_monitors"] = [](OpContext& c) -> Answer {
            Value list = Value::array();
            for (int i = 0; i < gdk_display_get_n_monitors(c.display()); ++i) {
                list.push(monitor_value(gdk_display_get_monitor(c.display(), i)));
            }
            return list;
        };
        t["shell:window|current_monitor"] = [](OpContext& c) -> Answer {
            GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(c.window.window));
            return gdk ? monitor_value(gdk_display_get_monitor_at_window(c.display(), gdk)) : Value(nullptr);
        };
        t["shell:window|primary_monitor"] = [](OpContext& c) -> Answer {
            GdkMonitor* m = gdk_display_get_primary_monitor(c.display());
            if (!m && gdk_display_get_n_monitors(c.display()) > 0) m = gdk_display_get_monitor(c.display(), 0);
            return monitor_value(m);
        };
        t["shell:window|monitor_at"] = [](OpContext& c) -> Answer {
            auto x = c.args.find("x") ? c.args.find("x")->as_i64() : std::nullopt;
            auto y = c.args.find("y") ? c.args.find("y")->as_i64() : std::nullopt;
            if (!x || !y) return std::unexpected(std::string("需要坐标 x 和 y"));
            int s = c.scale();
            return monitor_value(gdk_display_get_monitor_at_point(c.display(), static_cast<int>(*x) / s,
                                                                  static_cast<int>(*y) / s));
        };
        t["shell:window|cursor_position"] = [](OpContext& c) -> Answer {
            GdkSeat* seat = gdk_display_get_default_seat(c.display());
            GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
            if (!pointer) return std::unexpected(std::string("没有指针设备"));
            int x = 0, y = 0;
            gdk_device_get_position(pointer, nullptr, &x, &y);
            return point(x * c.scale(), y * c.scale());
        };
        t["shell:window|inner_position"] = [](OpContext& c) -> Answer {
            GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(c.window.window));
            int x = 0, y = 0;
            if (gdk) gdk_window_get_origin(gdk, &x, &y);
            return point(x * c.scale(), y * c.scale());
        };
        t["shell:window|outer_position"] = [](OpContext& c) -> Answer {
            GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(c.window.window));
            GdkRectangle frame{};
            if (gdk) gdk_window_get_frame_extents(gdk, &frame);
            return point(frame.x * c.scale(), frame.y * c.scale());
        };
        t["shell:window|inner_size"] = [](OpContext& c) -> Answer {
            int w = 0, h = 0;
            gtk_window_get_size(c.window.window, &w, &h);
            return extent(w * c.scale(), h * c.scale());
        };
        t["shell:window|outer_size"] = [](OpContext& c) -> Answer {
            GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(c.window.window));
            GdkRectangle frame{};
            if (gdk) gdk_window_get_frame_extents(gdk, &frame);
            return extent(frame.width * c.scale(), frame.height * c.scale());
        };
        t["shell:window|scale_factor"] = [](OpContext& c) -> Answer { return Value(c.scale()); };
        t["shell:window|title"] = [](OpContext& c) -> Answer {
            const char* title = gtk_window_get_title(c.window.window);
            return Value(title ? title : "");
        };
        t["shell:window|theme"] = [](OpContext& c) -> Answer {
            gboolean dark = FALSE;
            g_object_get(gtk_settings_get_for_screen(gtk_window_get_screen(c.window.window)),
                         "gtk-application-prefer-dark-theme", &dark, nullptr);
            return Value(dark ? "dark" : "light");
        };
        t["shell:window|is_always_on_top"] = [](OpContext& c) { return flag(c.window.state & GDK_WINDOW_STATE_ABOVE); };
        t["shell:window|is_closable"] = [](OpContext& c) { return flag(gtk_window_get_deletable(c.window.window)); };
        t["shell:window|is_decorated"] = [](OpContext& c) { return flag(gtk_window_get_decorated(c.window.window)); };
        t["shell:window|is_enabled"] = [](OpContext& c) {
            return flag(gtk_widget_get_sensitive(GTK_WIDGET(c.window.window)));
        };
        t["shell:window|is_focused"] = [](OpContext& c) { return flag(gtk_window_is_active(c.window.window)); };
        t["shell:window|is_fullscreen"] = [](OpContext& c) {
            return flag(c.window.state & GDK_WINDOW_STATE_FULLSCREEN);
        };
        t["shell:window|is_maximizable"] = [](OpContext& c) { return flag(gtk_window_get_resizable(c.window.window)); };
        t["shell:window|is_maximized"] = [](OpContext& c) { return flag(gtk_window_is_maximized(c.window.window)); };
        t["shell:window|is_minimizable"] = [](OpContext&) { return flag(true); };
        t["shell:window|is_minimized"] = [](OpContext& c) { return flag(c.window.state & GDK_WINDOW_STATE_ICONIFIED); };
        t["shell:window|is_resizable"] = [](OpContext& c) { return flag(gtk_window_get_resizable(c.window.window)); };
        t["shell:window|is_visible"] = [](OpContext& c) {
            return flag(gtk_widget_get_visible(GTK_WIDGET(c.window.window)));
        };
        t["shell:window|toggle_maximize"] = [](OpContext& c) -> Answer {
            if (gtk_window_is_maximized(c.window.window)) {
                gtk_window_unmaximize(c.window.window);
            } else {
                gtk_window_maximize(c.window.window);
            }
            return Value(nullptr);
        };
        // -- webview reads --
        t["shell:webview|list"] = [](OpContext& c) -> Answer {
            Value views = Value::array();
            for (const auto& entry : c.app.windows()) {
                Value view = Value::object();
                view.set("label", Value(entry.first));
                view.set("windowLabel", Value(entry.first));
                views.push(std::move(view));
            }
            return views;
        };
        t["shell:webview|position"] = [](OpContext& c) -> Answer {
            GtkAllocation a;
            gtk_widget_get_allocation(GTK_WIDGET(c.window.view), &a);
            return point(a.x * c.scale(), a.y * c.scale());
        };
        t["shell:webview|size"] = [](OpContext& c) -> Answer {
            GtkAllocation a;
            gtk_widget_get_allocation(GTK_WIDGET(c.window.view), &a);
            return extent(a.width * c.scale(), a.height * c.scale());
        };
#ifndef NDEBUG
        t["shell:webview|toggle_devtools"] = [](OpContext& c) -> Answer {
            WebKitWebInspector* inspector = webkit_web_view_get_inspector(c.window.view);
            if (webkit_web_inspector_is_attached(inspector) || webkit_web_inspector_get_attached_height(inspector) > 0) {
                webkit_web_inspector_close(inspector);
            } else {
                webkit_web_inspector_show(inspector);
            }
            return Value(nullptr);
        };
#endif
        return t;
    }();
    return table;
}

}  // namespace

std::expected<Value, std::string> DesktopApp::run_shell_operation(ShellWindow& caller, std::string_view key,
                                                                   const Value& args) {
    auto it = operations().find(std::string(key));
    if (it == operations().end()) return std::unexpected(not_found_text(key));
    const Value object = args.is_object() ? args : Value::object();
    OpContext c{*this, caller, object};
    return it->second(c);
}

// ---- the host's other calls ----

asio::awaitable<core::Result<commands::WebUiHandle>> DesktopHost::start_web_ui(std::uint16_t port) {
    if (!web_ui_starter) co_return core::fail("WebUI 未启用");
    auto started = co_await web_ui_starter(port);
    co_return started;
}


}  // namespace vorn::desktop
