#include "routing/records/overlay.hpp"

#include <cmath>

namespace vorn::routing {

namespace {

template <class T>
void take(T& target, const std::optional<T>& given) {
    if (given) target = *given;
}

bool about(double v, double target) { return std::fabs(v - target) < 0.01; }

}  // namespace

OverlayConfig apply_overlay_patch(const OverlayConfig& current, const OverlayConfigPatch& p) {
    OverlayConfig out = current;
    take(out.enabled, p.enabled);
    take(out.opacity, p.opacity);
    take(out.edit, p.edit);
    take(out.x, p.x);
    take(out.y, p.y);
    take(out.width, p.width);
    take(out.height, p.height);
    take(out.pet_interactive, p.pet_interactive);
    take(out.pet_snap, p.pet_snap);
    take(out.pet_sleep_after_secs, p.pet_sleep_after_secs);
    take(out.pet_bubble_ms, p.pet_bubble_ms);
    take(out.pet_gaze, p.pet_gaze);
    take(out.pet_blink, p.pet_blink);
    take(out.pet_quiet, p.pet_quiet);
    take(out.pet_always_interactive, p.pet_always_interactive);
    take(out.pet_roam, p.pet_roam);
    take(out.pet_click_through, p.pet_click_through);
    return out;
}

bool migrate_overlay_size(OverlayConfig& cfg) {
    bool changed = false;
    if (about(cfg.width, 120.0)) {
        cfg.width = 160.0;
        changed = true;
    } else if (about(cfg.width, 148.0)) {
        cfg.width = 198.0;
        changed = true;
    } else if (about(cfg.width, 180.0)) {
        cfg.width = 240.0;
        changed = true;
    }
    if (cfg.height <= 120.0 || (about(cfg.width, 200.0) && about(cfg.height, 160.0))) {
        cfg.width = 198.0;
        cfg.height = 168.0;
        if (cfg.x < 0 || cfg.y < 0) {
            cfg.x = -1;
            cfg.y = -1;
        }
        changed = true;
    }
    return changed;
}

namespace {
core::Status overlay_error(core::Status outcome, std::string_view prefix) {
    if (outcome) return outcome;
    return core::fail(std::string(prefix) + outcome.error().message);
}
}  // namespace

core::Status overlay_move_error(core::Status outcome) { return overlay_error(std::move(outcome), "移动悬浮窗失败: "); }

core::Status overlay_click_through_error(core::Status outcome) {
    return overlay_error(std::move(outcome), "设置鼠标穿透失败: ");
}

core::Status overlay_topmost_error(core::Status outcome) { return overlay_error(std::move(outcome), "设置置顶失败: "); }

std::optional<std::string> check_overlay_config(const OverlayConfig& cfg) {
    auto within = [](double v, double lo, double hi) { return v >= lo && v <= hi; };  // false for NaN
    if (!within(cfg.opacity, 0.1, 1.0)) return std::string("立绘不透明度需在 0.1~1.0 之间");
    if (!within(cfg.width, 120.0, 800.0) || !within(cfg.height, 40.0, 420.0)) return std::string("悬浮窗尺寸超出合理范围");
    return std::nullopt;
}

}  // namespace vorn::routing
