#pragma once
// The overlay window and desktop mascot settings, and the partial form the page sends.

#include <cstdint>
#include <optional>
#include <string>

#include "core/record/declare.hpp"
#include "core/result.hpp"

namespace vorn::routing {

struct OverlayConfig {
    bool enabled = true;
    double opacity = 0.7;
    bool edit = false;
    std::int32_t x = -1;
    std::int32_t y = -1;
    double width = 198.0;
    double height = 168.0;
    bool pet_interactive = true;
    bool pet_snap = true;
    std::uint32_t pet_sleep_after_secs = 300;
    std::uint32_t pet_bubble_ms = 4000;
    bool pet_gaze = true;
    bool pet_blink = true;
    bool pet_quiet = false;
    bool pet_always_interactive = true;
    bool pet_roam = true;
    bool pet_click_through = false;

    bool operator==(const OverlayConfig&) const = default;
};

// Every field optional: only the fields given are changed.
struct OverlayConfigPatch {
    std::optional<bool> enabled;
    std::optional<double> opacity;
    std::optional<bool> edit;
    std::optional<std::int32_t> x;
    std::optional<std::int32_t> y;
    std::optional<double> width;
    std::optional<double> height;
    std::optional<bool> pet_interactive;
    std::optional<bool> pet_snap;
    std::optional<std::uint32_t> pet_sleep_after_secs;
    std::optional<std::uint32_t> pet_bubble_ms;
    std::optional<bool> pet_gaze;
    std::optional<bool> pet_blink;
    std::optional<bool> pet_quiet;
    std::optional<bool> pet_always_interactive;
    std::optional<bool> pet_roam;
    std::optional<bool> pet_click_through;
};

// `current` with every field the patch gives replaced; nothing is validated or derived.
OverlayConfig apply_overlay_patch(const OverlayConfig& current, const OverlayConfigPatch& patch);

// The range checks of the overlay settings, before they are stored: the first failing rule's
// message ("立绘不透明度需在 0.1~1.0 之间", then "悬浮窗尺寸超出合理范围"), or nothing. NaN fails
// its range.
std::optional<std::string> check_overlay_config(const OverlayConfig& cfg);

// Corrects the window sizes of older releases in place; true when something changed.
bool migrate_overlay_size(OverlayConfig& cfg);

// The failed overlay window operations as the user reads them: a success passes unchanged; a
// failure becomes the operation's message followed by the window system's error text.
core::Status overlay_move_error(core::Status outcome);          // "移动悬浮窗失败: {}"
core::Status overlay_click_through_error(core::Status outcome); // "设置鼠标穿透失败: {}"
core::Status overlay_topmost_error(core::Status outcome);       // "设置置顶失败: {}"

}  // namespace vorn::routing

