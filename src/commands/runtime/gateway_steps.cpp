#include "commands/runtime/gateway_steps.hpp"

#include <mutex>

#include "commands/background_gateway.hpp"
#include "commands/gateway_lock.hpp"
#include "core/log/log.hpp"
#include "core/runtime.hpp"
#include "gateway/server/server.hpp"
#include "gateway/server/state.hpp"
#include "gateway/server/state_access.hpp"
#include "gateway/services/health_probe.hpp"

namespace vorn::commands {

core::Status hold_gateway_folder(AppRuntime& rt) {
    if (rt.config_dir.empty()) return core::ok();
    std::lock_guard lock(rt.shared->folder_lock_lock);
    if (rt.shared->folder_lock) return core::ok();
    auto taken = GatewayFolderLock::take(rt.config_dir);
    if (!taken) return core::fail(std::move(taken.error()));
    rt.shared->folder_lock.emplace(std::move(*taken));
    return core::ok();
}

namespace {

void let_folder_go(AppRuntime& rt) {
    std::lock_guard lock(rt.shared->folder_lock_lock);
    rt.shared->folder_lock.reset();
}

// Starts the server with the folder held for it (the server proves itself with the lock's
// token); a start that fails lets the folder go again. Once it listens, the lock records where.
asio::awaitable<core::Result<std::string>> start_holding_folder(AppRuntime rt) {
    if (!gateway_running(rt)) {
        if (auto held = co_await rt.runtime().run_blocking([&] { return hold_gateway_folder(rt); }); !held)
            co_return core::fail(std::move(held.error()));
        std::string token;
        {
            std::lock_guard lock(rt.shared->folder_lock_lock);
            if (rt.shared->folder_lock) token = rt.shared->folder_lock->token();
        }
        rt.gateway->control.update([&](gateway::GatewayControl& c) { c.instance_token = std::move(token); });
    }
    auto url = co_await gateway::start_gateway_server(rt.gateway);
    if (!url) {
        if (!gateway_running(rt)) co_await rt.runtime().run_blocking([&] { let_folder_go(rt); });
        co_return url;
    }
    const std::uint16_t bound = rt.gateway->control.with_read([](const gateway::GatewayControl& c) {
        return c.bound_port;
    });
    const std::string host = gateway::probe_host(*gateway::current_settings(rt.gateway));
    co_await rt.runtime().run_blocking([&] {
        std::lock_guard lock(rt.shared->folder_lock_lock);
        if (rt.shared->folder_lock) rt.shared->folder_lock->note_address(host, bound);
    });
    co_return url;
}

// What a started gateway brings along: usage persistence, and the clients following its port.
asio::awaitable<void> after_gateway_start(AppRuntime rt) {
    spawn_usage_persistence(rt);
    if (auto followed = co_await sync_takeover_port(rt); !followed)
        core::log::warn(commands_log_target, "clients could not follow the gateway's port",
                        {{"error", followed.error().chain()}});
}

}  // namespace

asio::awaitable<core::Result<std::string>> start_embedded_gateway(AppRuntime rt) {
    auto url = co_await start_holding_folder(rt);
    if (!url) co_return url;
    co_await after_gateway_start(rt);
    co_return url;
}

asio::awaitable<core::Result<std::string>> start_embedded_gateway_with(AppRuntime rt, AppConfig planned,
                                                                       std::optional<std::uint16_t> port_for_this_run) {
    if (gateway_running(rt)) co_return core::fail("网关已在运行");
    const AppConfig before = rt.config_copy();
    AppConfig bind = planned;
    if (port_for_this_run) bind.port = *port_for_this_run;
    // Applying looks at the settings file's time: on the blocking pool.
    co_await rt.runtime().run_blocking([&] { gateway::apply_settings(rt.gateway, bind); });
    auto url = co_await start_holding_folder(rt);
    if (url) {
        // Saved only once it listens; memory takes the plan only once it is on disk.
        auto saved = co_await update_settings(rt, [&](AppConfig& cfg) { cfg = planned; });
        if (saved) {
            co_await after_gateway_start(rt);
            co_return url;
        }
        co_await stop_embedded_gateway(rt);
        url = core::fail(std::move(saved.error()));
    }
    co_await rt.runtime().run_blocking([&] { gateway::apply_settings(rt.gateway, before); });
    co_return url;
}

asio::awaitable<void> stop_embedded_gateway(AppRuntime rt) {
    co_await gateway::stop_gateway_server(rt.gateway);
    co_await rt.runtime().run_blocking([&] { let_folder_go(rt); });
}

asio::awaitable<core::Status> launch_background_gateway(AppRuntime rt) {
    co_return co_await rt.runtime().run_blocking([&]() -> core::Status {
        // A background gateway already alive is kept; another program holding the folder is
        // left alone.
        const bool mine = [&] {
            std::lock_guard lock(rt.shared->folder_lock_lock);
            return rt.shared->folder_lock.has_value();
        }();
        if (!mine && !gateway_daemon_running(rt.config_dir, rt.shared->daemon)) {
            if (auto free = gateway_folder_free(rt.config_dir); !free) return free;
        }
        return start_gateway_daemon(rt.config_dir, rt.shared->daemon);
    });
}

asio::awaitable<core::Status> hand_over_to_background_gateway(AppRuntime rt) {
    if (gateway_running(rt)) {
        core::log::info(commands_log_target, "in-process gateway does not answer, handing over to serve");
        co_await stop_embedded_gateway(rt);
    }
    co_return co_await launch_background_gateway(rt);
}

asio::awaitable<void> stop_background_gateway(AppRuntime rt) {
    co_await rt.runtime().run_blocking([&] { stop_gateway_daemon(rt.config_dir, rt.shared->daemon); });
}

}  // namespace vorn::commands
