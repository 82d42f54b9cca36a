/*
 * Keeps windows, monitors and cursor as plain public data that a test sets up and inspects
 * directly. An operation that can fail first goes through `fails`, which logs its name and looks
 * for an error text; only when there is none does it read or change the data. `has_window` and
 * `emit` skip that step, so they neither fail nor show up in `calls`. Apart from create,
 * operations on a window's data expect its label to be in `windows` already.
 */
#pragma once
// A window shell for the mascot's rules: monitors and windows as given, every call recorded,
// any operation made to fail with a given text.

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/json/write.hpp"
#include "desktop/overlay.hpp"

namespace vorn::test {

// Position and size have no frame around them: the inner size set by a resize is also what
// `outer_size` reports.
struct StandInWindow {
    desktop::Point position;
    desktop::Extent size;
    // Not applied to the other fields; a test that sets 2 has to give position and size in device
    // pixels itself.
    double scale = 1.0;
    bool ignore_mouse = false;
    bool above = false;
    double opacity = 1.0;
    desktop::MascotWindowOptions options;
};

class StandInShell final : public desktop::OverlayShell {
public:
    // The three monitor fields are independent. Neither the primary nor the window's monitor is
    // derived from this list or from a window's position.
    std::vector<desktop::Monitor> monitor_list;
    std::optional<desktop::Monitor> primary;
    std::optional<desktop::Monitor> window_monitor;
    std::pair<double, double> cursor{0, 0};
    // The transparent comparison lets a string_view label be looked up without building a string.
    std::map<std::string, StandInWindow, std::less<>> windows;
    // Operation name ("move", "ignore_mouse", "keep_above", "monitors", ...) → its error text.
    std::map<std::string, std::string, std::less<>> failing;
    // Failed attempts are listed too, since the name is added before the error lookup.
    std::vector<std::string> calls;
    // Each entry is the event name, a space and the payload as JSON, so an event without data ends
    // in "null".
    std::vector<std::string> events;

    bool has_window(std::string_view label) override { return windows.contains(label); }
    core::Result<std::vector<desktop::Monitor>> monitors() override {
        if (auto f = fails("monitors")) return core::fail(*f);
        return monitor_list;
    }
    core::Result<std::optional<desktop::Monitor>> primary_monitor() override {
        if (auto f = fails("primary")) return core::fail(*f);
        return primary;
    }
    core::Result<std::optional<desktop::Monitor>> monitor_of(std::string_view) override {
        if (auto f = fails("monitor_of")) return core::fail(*f);
        return window_monitor;
    }
    core::Result<desktop::Point> outer_position(std::string_view label) override {
        if (auto f = fails("position")) return core::fail(*f);
        return windows.find(label)->second.position;
    }
    core::Result<desktop::Extent> outer_size(std::string_view label) override {
        if (auto f = fails("size")) return core::fail(*f);
        return windows.find(label)->second.size;
    }
    core::Result<double> scale_factor(std::string_view label) override {
        if (auto f = fails("scale")) return core::fail(*f);
        return windows.find(label)->second.scale;
    }
    core::Result<std::pair<double, double>> cursor_position() override {
        if (auto f = fails("cursor")) return core::fail(*f);
        return cursor;
    }
    // Leaves the position at its default; the rule has to move the window afterwards. An existing
    // window with the same label is replaced.
    core::Status create_window(const desktop::MascotWindowOptions& options) override {
        if (auto f = fails("create")) return core::fail(*f);
        StandInWindow w;
        w.options = options;
        // The cast drops any fraction, so a width of 198.9 would be kept as 198.
        w.size = desktop::Extent{static_cast<std::uint32_t>(options.width), static_cast<std::uint32_t>(options.height)};
        windows[options.label] = w;
        return core::ok();
    }
    core::Status move_window(std::string_view label, desktop::Point p) override {
        if (auto f = fails("move")) return core::fail(*f);
        windows.find(label)->second.position = p;
        return core::ok();
    }
    core::Status set_inner_size(std::string_view label, double w, double h) override {
        if (auto f = fails("resize")) return core::fail(*f);
        windows.find(label)->second.size = desktop::Extent{static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h)};
        return core::ok();
    }
    core::Status set_ignore_mouse(std::string_view label, bool ignore) override {
        if (auto f = fails("ignore_mouse")) return core::fail(*f);
        windows.find(label)->second.ignore_mouse = ignore;
        return core::ok();
    }
    core::Status set_keep_above(std::string_view label, bool above) override {
        if (auto f = fails("keep_above")) return core::fail(*f);
        windows.find(label)->second.above = above;
        return core::ok();
    }
    // Nothing is kept beyond the recorded call, as a window has no shadow field.
    core::Status set_shadow(std::string_view, bool) override {
        if (auto f = fails("shadow")) return core::fail(*f);
        return core::ok();
    }
    core::Status set_opacity(std::string_view label, double opacity) override {
        if (auto f = fails("opacity")) return core::fail(*f);
        windows.find(label)->second.opacity = opacity;
        return core::ok();
    }
    // Focus has no state here; a test can see it only as "focus" in `calls`.
    core::Status focus_window(std::string_view) override {
        if (auto f = fails("focus")) return core::fail(*f);
        return core::ok();
    }
    core::Status close_window(std::string_view label) override {
        if (auto f = fails("close")) return core::fail(*f);
        windows.erase(windows.find(label));
        return core::ok();
    }
    // Has the same effect as `close_window`, but under its own name, so a test can tell the two
    // apart or make just one fail.
    core::Status destroy_window(std::string_view label) override {
        if (auto f = fails("destroy")) return core::fail(*f);
        windows.erase(windows.find(label));
        return core::ok();
    }
    void emit(std::string_view event, const core::json::Value& payload) override {
        events.push_back(std::string(event) + " " + core::json::write(payload));
    }

    // The window calls made, in order (reads included).
    [[nodiscard]] bool called(std::string_view op) const {
        for (const auto& c : calls)
            if (c == op) return true;
        return false;
    }

private:
    // Records the attempt and returns the error text, or nothing if the operation may go on. An
    // entry with an empty text still fails the operation, since its presence decides. Entries are
    // not used up: the operation fails on each call until the test removes it.
    std::optional<std::string> fails(std::string_view op) {
        calls.emplace_back(op);
        auto it = failing.find(op);
        if (it == failing.end()) return std::nullopt;
        return it->second;
    }
};

}  // namespace vorn::test
