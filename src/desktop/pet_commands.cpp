/*
 * Answers the page's calls about the mascot and its settings, each handler being a coroutine that
 * the registry starts with a `CommandCall`. Work on windows is packed into a function, run by the
 * desktop host with its shell, and the outcome awaited here. Setting changes take one path: check,
 * bring the window in line, save, then tell the pages. A finished drag skips that path because the
 * window already stands where it belongs, and saves just the new place. Reading the settings needs
 * no window and uses a copy of the shared configuration.
 */
#include "desktop/pet_commands.hpp"

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "core/record/record.hpp"
#include "routing/records/overlay_schema.hpp"

namespace vorn::desktop {

namespace {

using commands::CommandCall;
using core::json::Value;
using routing::OverlayConfig;

// A place as the page gets it, x first: (16, 40) becomes [16, 40].
Value pair_value(std::int32_t x, std::int32_t y) {
    Value v = Value::array();
    v.push(Value(x));
    v.push(Value(y));
    return v;
}

// Null both when the call has no host and when its host is not a desktop one, so callers test the
// result before use.
std::shared_ptr<PetHost> pet_host(const CommandCall& call) { return std::dynamic_pointer_cast<PetHost>(call.host); }

// Runs `work` on the shell and hands back what it produced; "悬浮窗不存在" without a desktop.
template <class T>
asio::awaitable<core::Result<T>> on_shell(CommandCall call, std::function<core::Result<T>(OverlayShell&)> work) {
    // Held in the coroutine's frame, which keeps the host alive while its shell work is awaited.
    auto host = pet_host(call);
    if (!host) co_return core::fail(std::string(overlay_missing_text));
    // `with_shell` hands back a bare status, so the value travels through this slot, shared
    // between the coroutine and the step.
    auto out = std::make_shared<std::optional<core::Result<T>>>();
    std::function<core::Status(OverlayShell&)> step = [work, out](OverlayShell& shell) -> core::Status {
        *out = work(shell);
        // Ok even when `work` failed: its error lies in the slot and comes out at the end, so a
        // failed status from `with_shell` is about reaching the shell.
        return core::ok();
    };
    auto ran = co_await host->with_shell(std::move(step));
    if (!ran) co_return core::fail(std::move(ran.error()));
    // An empty slot means the step was not run although the host reported success; reading it then
    // would be undefined.
    if (!*out) co_return core::fail(std::string(overlay_missing_text));
    co_return std::move(**out);
}

// For work that yields no value: its own status is already what `with_shell` returns, so no slot
// is needed.
asio::awaitable<core::Status> on_shell_status(CommandCall call,
                                              std::function<core::Status(OverlayShell&)> work) {
    auto host = pet_host(call);
    if (!host) co_return core::fail(std::string(overlay_missing_text));
    auto ran = co_await host->with_shell(std::move(work));
    co_return ran;
}

asio::awaitable<core::Status> apply_from_call(CommandCall call, OverlayConfig cfg) {
    // `apply_overlay_config` takes the host by reference, so this pointer has to live until the
    // await below ends.
    auto host = pet_host(call);
    if (!host) co_return core::fail(std::string(overlay_missing_text));
    auto applied = co_await apply_overlay_config(call.runtime, *host, std::move(cfg));
    co_return applied;
}

asio::awaitable<core::Result<OverlayConfig>> get_overlay_config(CommandCall call) {
    co_return call.runtime.config_copy().overlay;
}

asio::awaitable<core::Status> set_overlay_config(CommandCall call, OverlayConfig cfg) {
    auto applied = co_await apply_from_call(std::move(call), std::move(cfg));
    co_return applied;
}

asio::awaitable<core::Status> patch_overlay_config(CommandCall call, routing::OverlayConfigPatch patch) {
    // The patch is merged into a copy, so a refused result leaves the shared settings as they
    // were.
    OverlayConfig cfg = routing::apply_overlay_patch(call.runtime.config_copy().overlay, patch);
    auto applied = co_await apply_from_call(std::move(call), std::move(cfg));
    co_return applied;
}

asio::awaitable<core::Result<Value>> pet_finish_drag(CommandCall call, bool snap) {
    std::function<core::Result<Point>(OverlayShell&)> work = [snap](OverlayShell& shell) {
        return snap_overlay_to_edges(shell, snap);
    };
    // `call` is copied rather than moved because its runtime and host are needed again below.
    auto place = co_await on_shell<Point>(call, std::move(work));
    if (!place) co_return core::fail(std::move(place.error()));
    OverlayConfig stored;
    // Sets two fields of the current settings instead of writing back an older copy, so other
    // overlay fields keep their values. The whole section is copied out in the same step for the
    // event.
    auto saved = co_await commands::update_settings(call.runtime, [&](routing::AppConfig& cfg) {
        cfg.overlay.x = place->x;
        cfg.overlay.y = place->y;
        stored = cfg.overlay;
    });
    if (!saved) co_return core::fail(saved.error().message);
    // The host is not null here: `on_shell` would have failed without one.
    call.host->emit(overlay_config_changed_event, core::record::to_value(stored));
    co_return pair_value(place->x, place->y);
}

asio::awaitable<core::Status> pet_open_menu(CommandCall call) {
    std::function<core::Status(OverlayShell&)> work = [](OverlayShell& shell) { return open_pet_menu(shell); };
    auto opened = co_await on_shell_status(std::move(call), std::move(work));
    co_return opened;
}

asio::awaitable<core::Status> pet_close_menu(CommandCall call) {
    // Never fails: without the windows there is nothing to close.
    std::function<core::Status(OverlayShell&)> work = [](OverlayShell& shell) -> core::Status {
        close_pet_menu(shell);
        return core::ok();
    };
    (void)co_await on_shell_status(std::move(call), std::move(work));
    co_return core::ok();
}

asio::awaitable<core::Result<Value>> pet_global_cursor(CommandCall call) {
    std::function<core::Result<std::pair<double, double>>(OverlayShell&)> work = [](OverlayShell& shell) {
        return overlay_cursor_offset(shell);
    };
    // The outer error is the shell's or the cursor query's own; either reaches the page as text.
    auto offset = co_await on_shell<std::pair<double, double>>(call, std::move(work));
    if (!offset) co_return core::fail(std::move(offset.error()));
    Value v = Value::array();
    v.push(Value(offset->first));
    v.push(Value(offset->second));
    co_return v;
}

asio::awaitable<core::Status> open_settings_tab(CommandCall call, std::string tab) {
    // Any host will do here, not just a `PetHost`, since the request is a plain event. Ok means
    // the event was handed over, not that a page has switched its tab.
    if (!call.host) co_return core::fail("跳转设置失败: " + std::string(overlay_missing_text));
    call.host->emit(navigate_settings_event, Value(std::move(tab)));
    co_return core::ok();
}

asio::awaitable<core::Status> pet_set_clickable(CommandCall call, bool enabled) {
    std::function<core::Status(OverlayShell&)> work = [enabled](OverlayShell& shell) {
        return set_overlay_clickable(shell, enabled);
    };
    auto set = co_await on_shell_status(std::move(call), std::move(work));
    co_return set;
}

// Answers the place actually reached, which can differ from the wish. Unlike a finished drag, a
// roam is neither saved nor announced.
asio::awaitable<core::Result<Value>> pet_roam_to(CommandCall call, std::int32_t x, std::int32_t y) {
    std::function<core::Result<Point>(OverlayShell&)> work = [x, y](OverlayShell& shell) {
        return roam_overlay_to(shell, Point{x, y});
    };
    auto place = co_await on_shell<Point>(call, std::move(work));
    if (!place) co_return core::fail(std::move(place.error()));
    co_return pair_value(place->x, place->y);
}

}  // namespace

void store_overlay_settings(const commands::AppRuntime& runtime, const OverlayConfig& cfg) {
    // A runtime without a shared configuration is let through, and the call does nothing.
    if (!runtime.config) return;
    runtime.config->update([&](routing::AppConfig& app) { app.overlay = cfg; });
}

asio::awaitable<core::Status> apply_overlay_config(commands::AppRuntime runtime, PetHost& host, OverlayConfig cfg) {
    // A refusal ends the call before the window is touched.
    if (auto refused = routing::check_overlay_config(cfg)) co_return core::fail(std::move(*refused));
    // The window follows first; the settings (with the place it may have corrected) are taken
    // in only once saved.
    std::function<core::Status(OverlayShell&)> sync = [&cfg](OverlayShell& shell) {
        // `cfg` is captured by reference so that a corrected place flows into the save and the
        // event; it lives in this coroutine's frame, which stays until the await is over. The
        // empty store function leaves storing to the save step.
        return sync_overlay_window(shell, cfg, StoreOverlay{});
    };
    auto synced = co_await host.with_shell(std::move(sync));
    if (!synced) co_return synced;
    auto saved = co_await commands::update_settings(runtime, [&](routing::AppConfig& app) { app.overlay = cfg; });
    if (!saved) co_return core::fail(saved.error().message);
    // Sent after the save, so the pages hear of settings that are already stored.
    host.emit(overlay_config_changed_event, core::record::to_value(cfg));
    co_return core::ok();
}

// The `arg` names are the keys the page sends. Their order and types must match the handler's
// parameters after `call`. The names of the commands are what pages call, so a rename here needs
// the same change there.
void register_pet_commands(commands::CommandRegistry& registry) {
    using commands::arg;
    registry.add_desktop("get_overlay_config", &get_overlay_config).desktop("allow-overlay-commands");
    registry.add_desktop("set_overlay_config", &set_overlay_config, arg<OverlayConfig>("cfg")).desktop("allow-overlay-commands");
    registry.add_desktop("patch_overlay_config", &patch_overlay_config, arg<routing::OverlayConfigPatch>("patch")).desktop("allow-overlay-commands");
    registry.add_desktop("pet_finish_drag", &pet_finish_drag, arg<bool>("snap")).desktop("allow-overlay-commands");
    registry.add_desktop("pet_open_menu", &pet_open_menu).desktop("allow-overlay-commands");
    registry.add_desktop("pet_close_menu", &pet_close_menu).desktop("allow-overlay-commands");
    registry.add_desktop("pet_global_cursor", &pet_global_cursor).desktop("allow-overlay-commands");
    registry.add_desktop("open_settings_tab", &open_settings_tab, arg<std::string>("tab")).desktop("allow-overlay-commands");
    registry.add_desktop("pet_set_clickable", &pet_set_clickable, arg<bool>("enabled")).desktop("allow-overlay-commands");
    registry.add_desktop("pet_roam_to", &pet_roam_to, arg<std::int32_t>("x"), arg<std::int32_t>("y")).desktop("allow-overlay-commands");
    // Has its own failure text because it concerns `main`, not the overlay; `host` stays in the
    // frame while the focus request is awaited.
    registry.add_desktop("focus_main_window", [](CommandCall call) -> asio::awaitable<core::Status> {
        auto host = pet_host(call);
        if (!host) co_return core::fail("主窗口不存在");
        co_return co_await host->focus_main_window();
    }).desktop("allow-overlay-commands");
}

}  // namespace vorn::desktop
