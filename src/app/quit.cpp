#include "app/quit.hpp"

#include <sys/stat.h>

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include <cmath>

#include "commands/free_route_idle.hpp"
#include "commands/gateway_lifecycle.hpp"
#include "commands/gateway_ops.hpp"
#include "commands/quit_hooks.hpp"
#include "core/fs/atomic.hpp"
#include "core/log/log.hpp"
#include "core/runtime.hpp"
#include "routing/settings/config_file.hpp"
#include "routing/settings/takeover_ids.hpp"
#include "store/paths.hpp"
#include "store/leftovers.hpp"
#include "store/warm_up.hpp"
#include "takeover/apply.hpp"
#include "takeover/legacy.hpp"

namespace vorn::app {

using namespace vorn::commands;

namespace {

namespace stdfs = std::filesystem;

// Anything of that name counts, whatever it holds.
bool marker_present(const stdfs::path& folder, std::string_view name) {
    struct stat st;
    const stdfs::path path = folder / name;
    return ::lstat(path.c_str(), &st) == 0;
}

void write_marker(const stdfs::path& folder, std::string_view name) { (void)core::fs::write_atomic(folder / name, "1"); }

// Step 2 of the pet defaults: the old default sizes (and a too-small height) move to the new
// size, with an unchosen position reset as a whole.
void apply_pet_defaults(routing::OverlayConfig& o) {
    o.enabled = true;
    o.pet_interactive = true;
    o.pet_snap = true;
    o.pet_gaze = true;
    o.pet_blink = true;
    o.pet_always_interactive = true;
    o.pet_roam = true;
    o.pet_quiet = false;
    const bool old_size = std::abs(o.width - 200.0) < 0.01 && std::abs(o.height - 160.0) < 0.01;
    if (o.height <= 120.0 || old_size) {
        o.width = 198.0;
        o.height = 168.0;
        if (o.x < 0 || o.y < 0) {
            o.x = -1;
            o.y = -1;
        }
    }
}

asio::awaitable<void> migrate_claude_only(AppRuntime rt) {
    if (co_await rt.runtime().run_blocking([&] { return marker_present(rt.config_dir, claude_only_marker); }))
        co_return;
    {
        // The Codex variables go first, outside the configuration lock: it is file work.
        const AppConfig copy = rt.config_copy();
        if (!copy.codex_takeover_enabled)
            co_await rt.runtime().run_blocking(
                [&] { (void)takeover::release_legacy_takeover(rt.config_dir, copy, "codex"); });
    }
    auto saved = co_await update_settings(rt, [](AppConfig& cfg) {
        if (cfg.quit_behavior == routing::QuitBehavior::ExitOnly) cfg.quit_behavior = routing::QuitBehavior::StopAll;
    });
    if (!saved) {
        core::log::warn(commands_log_target, "claude-only migration failed", {{"error", saved.error().message}});
        co_return;
    }
    co_await rt.runtime().run_blocking([&] { write_marker(rt.config_dir, claude_only_marker); });
}

asio::awaitable<void> migrate_pet_defaults(AppRuntime rt) {
    if (co_await rt.runtime().run_blocking([&] { return marker_present(rt.config_dir, pet_full_marker); })) co_return;
    auto saved = co_await update_settings(rt, [](AppConfig& cfg) { apply_pet_defaults(cfg.overlay); });
    if (!saved) {
        core::log::warn(commands_log_target, "pet full-defaults migration failed", {{"error", saved.error().message}});
        co_return;
    }
    co_await rt.runtime().run_blocking([&] { write_marker(rt.config_dir, pet_full_marker); });
}

asio::awaitable<void> restore_takeovers(AppRuntime rt) {
    if (auto running = co_await ensure_gateway_running(rt, true, window_lifecycle); !running) {
        core::log::warn(commands_log_target, "restore takeover gateway failed", {{"error", running.error().message}});
        co_return;
    }
    // The clients follow the port the gateway really answers on.
    AppConfig live = co_await effective_gateway_config(rt);
    try {
        co_await rt.runtime().run_blocking([&] {
            (void)takeover::write_launcher_scripts(rt.config_dir, live);
            for (const auto& id : live.active_takeover_ids)
                (void)takeover::apply_takeover_profile(rt.config_dir, live, id);
        });
    } catch (const std::exception& e) {
        core::log::warn(commands_log_target, "restore active takeover join failed", {{"error", e.what()}});
    }
}

asio::awaitable<void> start_configured_web_ui(AppRuntime rt, std::shared_ptr<AppHost> host) {
    const AppConfig copy = rt.config_copy();
    if (copy.webui_port == 0 || !copy.webui_enabled) co_return;
    auto started = co_await host->start_web_ui(copy.webui_port);
    if (!started) {
        core::log::warn(commands_log_target, "按配置启动 WebUI 失败，GUI 主流程不受影响",
                        {{"error", started.error().message}});
        co_return;
    }
    core::log::info(commands_log_target, "WebUI 已按配置启动，同网段可通过浏览器管理", {{"addr", started->address()}});
    put_web_ui(rt, std::move(*started));
}

}  // namespace

asio::awaitable<void> quit_cleanup(AppRuntime rt) {
    AppConfig copy = rt.config_copy();
    routing::settings::normalize_config(copy);
    try {
        co_await rt.runtime().run_blocking([&] {
            run_quit_hooks(rt);
            takeover::release_all_takeovers(rt.config_dir, copy);
        });
    } catch (const std::exception& e) {
        core::log::warn(commands_log_target, "quit cleanup release failed", {{"error", e.what()}});
    }
    co_await stop_gateway(rt, window_lifecycle);
}

asio::awaitable<void> quit_cleanup_as_configured(AppRuntime rt) {
    if (rt.config_copy().quit_behavior == routing::QuitBehavior::StopAll) {
        co_await quit_cleanup(rt);
        co_return;
    }
    try {
        co_await rt.runtime().run_blocking([&] { run_quit_hooks(rt); });
    } catch (const std::exception& e) {
        core::log::warn(commands_log_target, "quit hooks failed", {{"error", e.what()}});
    }
}

asio::awaitable<void> run_startup_task(AppRuntime rt, std::shared_ptr<AppHost> host) {
    spawn_watchdog(rt);
    spawn_free_route_rotation(rt);

    co_await migrate_claude_only(rt);
    co_await migrate_pet_defaults(rt);

    (void)co_await update_settings(rt, [](AppConfig& cfg) { routing::settings::migrate_takeover_flags(cfg); });

    const AppConfig a = rt.config_copy();
    if (!a.active_takeover_ids.empty()) co_await restore_takeovers(rt);
    if (a.autostart_gateway) co_await autostart_gateway(rt, window_lifecycle);

    if (host) {
        co_await start_configured_web_ui(rt, host);
        routing::OverlayConfig overlay = rt.config_copy().overlay;
        if (auto applied = host->apply_overlay_window(overlay); !applied)
            core::log::warn(commands_log_target, "恢复流量悬浮窗失败", {{"error", applied.error().message}});
        // The corrected position is kept in memory only.
        rt.config->update([&](AppConfig& cfg) { cfg.overlay = overlay; });
        host->emit("vorn://status-changed", core::json::Value(nullptr));
    }

    asio::post(rt.runtime().blocking_pool(), [paths = store::store_paths(rt.config_dir), host] {
        // What a killed mount or install left in the store and the clients' folders goes.
        store::tidy_store(paths);
        store::warm_preferred_skill_repo(paths, [host] {
            if (host) host->emit(store::catalog_changed_event, core::json::Value(nullptr));
        });
    });
}

}  // namespace vorn::app
