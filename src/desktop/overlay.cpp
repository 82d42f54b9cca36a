#include "desktop/overlay.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/log/log.hpp"

namespace vorn::desktop {

namespace {

using routing::OverlayConfig;

constexpr std::int64_t i32_min = std::numeric_limits<std::int32_t>::min();
constexpr std::int64_t i32_max = std::numeric_limits<std::int32_t>::max();

std::int32_t saturate(std::int64_t v) { return static_cast<std::int32_t>(std::clamp(v, i32_min, i32_max)); }

std::int32_t truncate_to_i32(double v) {
    if (std::isnan(v)) return 0;
    if (v >= static_cast<double>(i32_max)) return static_cast<std::int32_t>(i32_max);
    if (v <= static_cast<double>(i32_min)) return static_cast<std::int32_t>(i32_min);
    return static_cast<std::int32_t>(v);  // toward zero
}

double effective(double scale) { return std::max(scale, 1.0); }

std::int32_t pixel_length(double logical, double scale) { return truncate_to_i32(logical * effective(scale)); }

core::Status prefixed(core::Status outcome, std::string_view prefix) {
    if (outcome) return outcome;
    return core::fail(std::string(prefix) + outcome.error().message);
}

template <class T>
core::Result<T> prefixed(core::Result<T> outcome, std::string_view prefix) {
    if (outcome) return outcome;
    return core::fail(std::string(prefix) + outcome.error().message);
}

void shadow_off(OverlayShell& shell) {
    if (auto off = shell.set_shadow(overlay_label, false); !off) {
        core::log::warn(overlay_log_target, "overlay window shadow disable failed",
                        {{"error", off.error().message}, {"operation", "set_shadow"}});
    }
}

// The mascot at the settings' opacity. The window applies it, not the page: the page's own
// partly transparent parts, repainted as it animates, pile up their alpha until opaque.
void apply_opacity(OverlayShell& shell, double opacity) {
    if (auto set = shell.set_opacity(overlay_label, opacity); !set) {
        core::log::warn(overlay_log_target, "overlay window opacity change failed",
                        {{"error", set.error().message}, {"operation", "set_opacity"}});
    }
}

// The overlay's position, size and monitors, read in this order with their texts.
struct OverlayPlace {
    Point position;
    Extent size;
    std::vector<Monitor> monitors;
};

}  // namespace

// ---- geometry ----

std::int32_t scaled_length(double base, double scale) { return truncate_to_i32(base * effective(scale)); }
std::int32_t overlay_margin(double scale) { return scaled_length(16, scale); }
std::int32_t snap_distance(double scale) { return scaled_length(32, scale); }

Point window_centre(Point position, Extent size) {
    return Point{saturate(std::int64_t{position.x} + size.width / 2), saturate(std::int64_t{position.y} + size.height / 2)};
}

std::optional<Monitor> monitor_holding(std::span<const Monitor> monitors, Point point) {
    std::vector<MonitorRect> rects;
    rects.reserve(monitors.size());
    for (const Monitor& m : monitors) rects.push_back(m.rect);
    auto hit = monitor_at(rects, point.x, point.y);
    if (!hit) return std::nullopt;
    for (const Monitor& m : monitors) {
        if (m.rect == *hit) return m;
    }
    return std::nullopt;
}

Point snapped_position(Point position, Extent size, const Monitor& monitor) {
    const std::int64_t m = overlay_margin(monitor.scale);
    const std::int64_t d = snap_distance(monitor.scale);
    const MonitorRect& r = monitor.rect;
    auto axis = [&](std::int64_t pos, std::int64_t origin, std::int64_t room, std::int64_t length) {
        std::int64_t near = pos - origin;
        std::int64_t far = room - length - near;
        std::int64_t gap = near;
        if (near < d && near <= far) {
            gap = m;
        } else if (far < d) {
            gap = room - length - m;
        }
        return saturate(origin + gap);
    };
    return Point{axis(position.x, r.left, r.width, size.width), axis(position.y, r.top, r.height, size.height)};
}

Point roam_position(Point wish, Extent size, const Monitor& monitor) {
    const std::int64_t m = overlay_margin(monitor.scale);
    const MonitorRect& r = monitor.rect;
    auto axis = [&](std::int64_t want, std::int64_t origin, std::int64_t room, std::int64_t length) {
        std::int64_t low = origin + m;
        std::int64_t high = std::max(low, origin + room - length - m);
        return saturate(std::clamp(want, low, high));
    };
    return Point{axis(wish.x, r.left, r.width, size.width), axis(wish.y, r.top, r.height, size.height)};
}

Point default_overlay_position(const std::optional<Monitor>& primary, double logical_width, double logical_height) {
    if (!primary) return Point{16, 16};
    const std::int64_t m = overlay_margin(primary->scale);
    const std::int64_t pw = pixel_length(logical_width, primary->scale);
    const std::int64_t ph = pixel_length(logical_height, primary->scale);
    const MonitorRect& r = primary->rect;
    return Point{saturate(r.left + std::max(m, r.width - m - pw)), saturate(r.top + std::max(m, r.height - m - ph))};
}

bool overlay_fits(const OverlayConfig& cfg, const Monitor& monitor) {
    const MonitorRect& r = monitor.rect;
    const std::int64_t right = saturate(std::int64_t{cfg.x} + pixel_length(cfg.width, monitor.scale));
    const std::int64_t bottom = saturate(std::int64_t{cfg.y} + pixel_length(cfg.height, monitor.scale));
    if (cfg.x < r.left || cfg.y < r.top) return false;
    // A monitor edge beyond the 32-bit range is not tested.
    const std::int64_t edge_x = std::int64_t{r.left} + r.width;
    const std::int64_t edge_y = std::int64_t{r.top} + r.height;
    if (edge_x <= i32_max && right > edge_x) return false;
    if (edge_y <= i32_max && bottom > edge_y) return false;
    return true;
}

std::pair<double, double> pet_menu_position(const LogicalRect& overlay, const std::optional<LogicalRect>& monitor) {
    double left = overlay.left + overlay.width - pet_menu_width;
    double top = overlay.top - pet_menu_height - 6;
    if (!monitor) return {left, top};
    const double m_left = monitor->left, m_top = monitor->top;
    const double m_right = monitor->left + monitor->width, m_bottom = monitor->top + monitor->height;
    if (left < m_left) left = m_left;
    if (top < m_top) top = overlay.top + overlay.height + 6;
    if (left + pet_menu_width > m_right) left = m_right - pet_menu_width;
    if (top + pet_menu_height > m_bottom) top = std::max(m_bottom - pet_menu_height, m_top);
    return {left, top};
}

// ---- the overlay window ----

core::Status ensure_overlay_on_screen(OverlayShell& shell, OverlayConfig& cfg) {
    bool fits = false;
    if (cfg.x >= 0 && cfg.y >= 0) {
        auto monitors = prefixed(shell.monitors(), "读取显示器列表失败: ");
        if (!monitors) return core::fail(std::move(monitors.error()));
        fits = std::ranges::any_of(*monitors, [&](const Monitor& m) { return overlay_fits(cfg, m); });
    }
    if (!fits) {
        auto primary = shell.primary_monitor();
        Point place = default_overlay_position(primary ? *primary : std::nullopt, cfg.width, cfg.height);
        cfg.x = place.x;
        cfg.y = place.y;
    }
    return core::ok();
}

core::Status sync_overlay_window(OverlayShell& shell, OverlayConfig& cfg, const StoreOverlay& store) {
    auto keep = [&] {
        if (store) store(cfg);
    };
    const bool open = shell.has_window(overlay_label);
    if (open && !cfg.enabled) return prefixed(shell.close_window(overlay_label), "关闭精灵窗口失败: ");
    if (!open && !cfg.enabled) return core::ok();
    if (open) {
        if (cfg.edit) {
            if (auto s = routing::overlay_click_through_error(shell.set_ignore_mouse(overlay_label, false)); !s) return s;
        }
        if (auto s = routing::overlay_topmost_error(shell.set_keep_above(overlay_label, true)); !s) return s;
        shadow_off(shell);
        apply_opacity(shell, cfg.opacity);
        if (auto s = prefixed(shell.set_inner_size(overlay_label, cfg.width, cfg.height), "调整悬浮窗尺寸失败: "); !s)
            return s;
        const Point before{cfg.x, cfg.y};
        if (auto s = ensure_overlay_on_screen(shell, cfg); !s) return s;
        if (Point{cfg.x, cfg.y} != before) {
            if (auto s = routing::overlay_move_error(shell.move_window(overlay_label, Point{cfg.x, cfg.y})); !s) return s;
            keep();
        }
        return core::ok();
    }
    if (auto s = ensure_overlay_on_screen(shell, cfg); !s) return s;
    MascotWindowOptions options{std::string(overlay_label), std::string(overlay_page), std::string(overlay_title),
                          cfg.width, cfg.height, std::nullopt, false};
    if (auto s = prefixed(shell.create_window(options), "创建悬浮窗失败: "); !s) return s;
    if (auto s = routing::overlay_move_error(shell.move_window(overlay_label, Point{cfg.x, cfg.y})); !s) return s;
    shadow_off(shell);
    apply_opacity(shell, cfg.opacity);
    if (auto s = routing::overlay_click_through_error(shell.set_ignore_mouse(overlay_label, !cfg.edit)); !s) return s;
    if (auto s = routing::overlay_topmost_error(shell.set_keep_above(overlay_label, true)); !s) return s;
    keep();
    return core::ok();
}

namespace {

core::Result<Point> overlay_position(OverlayShell& shell) {
    if (!shell.has_window(overlay_label)) return core::fail(std::string(overlay_missing_text));
    return prefixed(shell.outer_position(overlay_label), "读取窗口位置失败: ");
}

core::Result<Extent> overlay_size(OverlayShell& shell) {
    return prefixed(shell.outer_size(overlay_label), "读取窗口尺寸失败: ");
}

core::Result<std::vector<Monitor>> monitor_list(OverlayShell& shell) {
    return prefixed(shell.monitors(), "读取显示器列表失败: ");
}

}  // namespace

core::Result<Point> snap_overlay_to_edges(OverlayShell& shell, bool snap) {
    auto position = overlay_position(shell);
    if (!position || !snap) return position;
    auto size = overlay_size(shell);
    if (!size) return core::fail(std::move(size.error()));
    auto monitors = monitor_list(shell);
    if (!monitors) return core::fail(std::move(monitors.error()));
    auto monitor = monitor_holding(*monitors, window_centre(*position, *size));
    if (!monitor) return position;
    Point target = snapped_position(*position, *size, *monitor);
    if (auto moved = prefixed(shell.move_window(overlay_label, target), "贴边吸附失败: "); !moved)
        return core::fail(std::move(moved.error()));
    return target;
}

core::Result<Point> roam_overlay_to(OverlayShell& shell, Point wish) {
    if (!shell.has_window(overlay_label)) return core::fail(std::string(overlay_missing_text));
    auto size = overlay_size(shell);
    if (!size) return core::fail(std::move(size.error()));
    auto position = prefixed(shell.outer_position(overlay_label), "读取窗口位置失败: ");
    if (!position) return position;
    auto monitors = monitor_list(shell);
    if (!monitors) return core::fail(std::move(monitors.error()));
    auto monitor = monitor_holding(*monitors, window_centre(*position, *size));
    if (!monitor) {
        auto primary = shell.primary_monitor();
        if (!primary || !*primary) return position;
        monitor = **primary;
    }
    Point target = roam_position(wish, *size, *monitor);
    if (target == *position) return target;
    if (auto moved = prefixed(shell.move_window(overlay_label, target), "移动悬浮窗失败: "); !moved)
        return core::fail(std::move(moved.error()));
    return target;
}

core::Result<std::pair<double, double>> overlay_cursor_offset(OverlayShell& shell) {
    if (!shell.has_window(overlay_label)) return core::fail(std::string(overlay_missing_text));
    auto cursor = prefixed(shell.cursor_position(), "读取光标失败: ");
    if (!cursor) return core::fail(std::move(cursor.error()));
    auto position = prefixed(shell.outer_position(overlay_label), "读取窗口位置失败: ");
    if (!position) return core::fail(std::move(position.error()));
    return std::pair{cursor->first - position->x, cursor->second - position->y};
}

core::Status set_overlay_clickable(OverlayShell& shell, bool clickable) {
    if (!shell.has_window(overlay_label)) return core::fail(std::string(overlay_missing_text));
    return prefixed(shell.set_ignore_mouse(overlay_label, !clickable), "设置鼠标穿透失败: ");
}

core::Status open_pet_menu(OverlayShell& shell) {
    if (shell.has_window(pet_menu_label)) {
        (void)shell.focus_window(pet_menu_label);
        shell.emit(pet_menu_opened_event, core::json::Value(nullptr));
        return core::ok();
    }
    if (!shell.has_window(overlay_label)) return core::fail(std::string(overlay_missing_text));
    auto position = prefixed(shell.outer_position(overlay_label), "读取窗口位置失败: ");
    if (!position) return core::fail(std::move(position.error()));
    auto size = overlay_size(shell);
    if (!size) return core::fail(std::move(size.error()));
    auto scale = prefixed(shell.scale_factor(overlay_label), "读取缩放失败: ");
    if (!scale) return core::fail(std::move(scale.error()));
    const double k = *scale > 0 ? *scale : 1.0;
    LogicalRect overlay{position->x / k, position->y / k, size->width / k, size->height / k};
    std::optional<LogicalRect> area;
    if (auto monitor = shell.monitor_of(overlay_label); monitor && *monitor) {
        const Monitor& m = **monitor;
        const double s = m.scale > 0 ? m.scale : k;
        area = LogicalRect{m.rect.left / s, m.rect.top / s, m.rect.width / s, m.rect.height / s};
    }
    MascotWindowOptions options{std::string(pet_menu_label), std::string(pet_menu_page), std::string(pet_menu_title),
                          pet_menu_width, pet_menu_height, pet_menu_position(overlay, area), true};
    if (auto s = prefixed(shell.create_window(options), "打开菜单失败: "); !s) return s;
    (void)shell.focus_window(pet_menu_label);
    shell.emit(pet_menu_opened_event, core::json::Value(nullptr));
    return core::ok();
}

void close_pet_menu(OverlayShell& shell) {
    if (shell.has_window(pet_menu_label)) (void)shell.destroy_window(pet_menu_label);
    shell.emit(pet_menu_closed_event, core::json::Value(nullptr));
}

MenuFocusWatch::MenuFocusWatch(core::time::Clock& clock) : clock_(clock), opened_(clock.steady_now()) {}

bool MenuFocusWatch::closes_on_focus_loss() const {
    return had_focus_ && clock_.steady_now() - opened_ >= pet_menu_focus_grace;
}

}  // namespace vorn::desktop
