#pragma once
// The desktop mascot: the overlay window kept in line with its settings, its menu window,
// and the geometry behind them (edge snapping, roaming inside a monitor, the default place,
// the menu's place). Positions and sizes are device pixels of the whole desktop unless a
// name says "logical".
//
// The window work goes through `OverlayShell`, the shell's window operations; the program's
// GTK layer implements it, tests give a stand-in. Its calls are made on the shell's own
// thread.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/value.hpp"
#include "core/result.hpp"
#include "core/time/clock.hpp"
#include "desktop/acl.hpp"
#include "desktop/window_state.hpp"
#include "routing/records/overlay.hpp"

namespace vorn::desktop {

inline constexpr std::string_view overlay_page = "overlay.html";
inline constexpr std::string_view overlay_title = "VORN 波米";
inline constexpr std::string_view pet_menu_page = "menu.html";
inline constexpr std::string_view pet_menu_title = "波米";
inline constexpr int pet_menu_width = 208;
inline constexpr int pet_menu_height = 252;
// The menu is closed by a focus loss only this long after it opened.
inline constexpr std::chrono::milliseconds pet_menu_focus_grace{900};

inline constexpr std::string_view overlay_config_changed_event = "vorn://overlay-config-changed";
inline constexpr std::string_view pet_menu_opened_event = "vorn://pet-menu-opened";
inline constexpr std::string_view pet_menu_closed_event = "vorn://pet-menu-closed";
inline constexpr std::string_view navigate_settings_event = "vorn://navigate-settings";

inline constexpr std::string_view overlay_log_target = "vorn_lib::overlay";
inline constexpr std::string_view overlay_missing_text = "悬浮窗不存在";

struct Point {
    std::int32_t x = 0, y = 0;
    bool operator==(const Point&) const = default;
};

struct Extent {
    std::uint32_t width = 0, height = 0;
    bool operator==(const Extent&) const = default;
};

// A monitor as the shell reports it: its whole area and its scale factor.
struct Monitor {
    MonitorRect rect;
    double scale = 1.0;
    bool operator==(const Monitor&) const = default;
};

// ---- geometry ----

// `base` × the scale (at least 1), cut toward zero to 32 bits (saturating; NaN gives 0).
std::int32_t scaled_length(double base, double scale);
// The gap kept to a monitor's edges (16 × scale) and the distance that snaps (32 × scale).
std::int32_t overlay_margin(double scale);
std::int32_t snap_distance(double scale);

// The centre of a window (halves cut toward zero, sums saturating).
Point window_centre(Point position, Extent size);
// The first monitor holding the point, right and bottom edges outside.
std::optional<Monitor> monitor_holding(std::span<const Monitor> monitors, Point point);

// Where a window dropped at `position` ends on `monitor`: a gap to an edge under the snap
// distance becomes the margin (left before right, top before bottom when both are close).
Point snapped_position(Point position, Extent size, const Monitor& monitor);
// The wished corner clamped so the window keeps the margin inside `monitor` (on a monitor too
// small, only the left or top margin is kept).
Point roam_position(Point wish, Extent size, const Monitor& monitor);
// The bottom-right corner of the primary monitor, the margin in from both edges but never
// closer than the margin to the left or top; (16, 16) without a primary monitor.
Point default_overlay_position(const std::optional<Monitor>& primary, double logical_width, double logical_height);
// Whether the window of the settings lies wholly on `monitor`.
bool overlay_fits(const routing::OverlayConfig& cfg, const Monitor& monitor);

struct LogicalRect {
    double left = 0, top = 0, width = 0, height = 0;
};
// The menu's logical top-left corner for an overlay at `overlay` (logical): right-aligned
// above it, then kept on `monitor` (logical) when one is known.
std::pair<double, double> pet_menu_position(const LogicalRect& overlay, const std::optional<LogicalRect>& monitor);

// ---- the shell ----

// A window the mascot opens.
struct MascotWindowOptions {
    std::string label, page, title;
    double width = 0, height = 0;  // inner size, logical
    // The menu is placed at creation (logical); the overlay is moved afterwards.
    std::optional<std::pair<double, double>> logical_position;
    // The menu: closed by `close_pet_menu` when it loses the focus after the grace.
    bool close_on_focus_loss = false;
};

class OverlayShell {
public:
    virtual ~OverlayShell() = default;

    [[nodiscard]] virtual bool has_window(std::string_view label) = 0;
    virtual core::Result<std::vector<Monitor>> monitors() = 0;
    // None when there is no primary monitor.
    virtual core::Result<std::optional<Monitor>> primary_monitor() = 0;
    // The monitor the window is on, none when the shell knows of none.
    virtual core::Result<std::optional<Monitor>> monitor_of(std::string_view label) = 0;
    virtual core::Result<Point> outer_position(std::string_view label) = 0;
    virtual core::Result<Extent> outer_size(std::string_view label) = 0;
    virtual core::Result<double> scale_factor(std::string_view label) = 0;
    // The pointer on the desktop.
    virtual core::Result<std::pair<double, double>> cursor_position() = 0;

    // Creates and shows an undecorated, transparent, fixed-size window kept above, without a
    // taskbar or pager entry.
    virtual core::Status create_window(const MascotWindowOptions& options) = 0;
    virtual core::Status move_window(std::string_view label, Point position) = 0;
    virtual core::Status set_inner_size(std::string_view label, double logical_width, double logical_height) = 0;
    // true: clicks pass through to what lies below.
    virtual core::Status set_ignore_mouse(std::string_view label, bool ignore) = 0;
    virtual core::Status set_keep_above(std::string_view label, bool above) = 0;
    virtual core::Status set_shadow(std::string_view label, bool shadow) = 0;
    // The window's content drawn at `opacity` (0..1) over what lies below.
    virtual core::Status set_opacity(std::string_view label, double opacity) = 0;
    virtual core::Status focus_window(std::string_view label) = 0;
    // Closes the window as the user would; `destroy_window` removes it at once.
    virtual core::Status close_window(std::string_view label) = 0;
    virtual core::Status destroy_window(std::string_view label) = 0;

    // Sends an event to every window.
    virtual void emit(std::string_view event, const core::json::Value& payload) = 0;
};

// ---- the overlay window ----

// Puts the settings into the shared configuration (memory only). Unset: nothing is stored.
using StoreOverlay = std::function<void(const routing::OverlayConfig&)>;

// Keeps the stored place on a monitor: a negative coordinate, or a window that fits no monitor,
// takes the default place. "读取显示器列表失败: " when the monitors cannot be read.
core::Status ensure_overlay_on_screen(OverlayShell& shell, routing::OverlayConfig& cfg);

// Opens, updates or closes the overlay window to match the settings, which it may move onto a
// monitor (a moved place is stored). The first failing step ends it with its text.
core::Status sync_overlay_window(OverlayShell& shell, routing::OverlayConfig& cfg, const StoreOverlay& store);

// The overlay's place after a drag: unchanged without `snap` or off every monitor, else
// snapped to the near edges and moved there.
core::Result<Point> snap_overlay_to_edges(OverlayShell& shell, bool snap);
// Moves the overlay towards `wish`, kept inside its monitor (the primary one when its centre is
// on none); no move when it stays where it is or no monitor is known.
core::Result<Point> roam_overlay_to(OverlayShell& shell, Point wish);
// The pointer relative to the overlay's top-left corner.
core::Result<std::pair<double, double>> overlay_cursor_offset(OverlayShell& shell);
// true: the overlay takes clicks; false: they pass through it.
core::Status set_overlay_clickable(OverlayShell& shell, bool clickable);

// Opens the menu above the overlay (or focuses the open one) and sends "vorn://pet-menu-opened".
core::Status open_pet_menu(OverlayShell& shell);
// Removes the menu when open and sends "vorn://pet-menu-closed"; never fails.
void close_pet_menu(OverlayShell& shell);

// When a focus loss closes the menu: only once it had the focus, and only after the grace.
class MenuFocusWatch {
public:
    explicit MenuFocusWatch(core::time::Clock& clock = core::time::system_clock());
    void focused() { had_focus_ = true; }
    // A focus loss now: true when the menu is to close.
    [[nodiscard]] bool closes_on_focus_loss() const;

private:
    core::time::Clock& clock_;
    core::time::Instant opened_;
    bool had_focus_ = false;
};

}  // namespace vorn::desktop
