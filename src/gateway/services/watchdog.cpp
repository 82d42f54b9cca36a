#include "gateway/services/watchdog.hpp"
#include "gateway/server/state_access.hpp"
#include "routing/records/settings.hpp"

#include "core/http/client.hpp"
#include "core/log/log.hpp"
#include "core/runtime.hpp"
#include "gateway/server/server.hpp"
#include "routing/settings/address.hpp"

namespace vorn::gateway {

namespace {

constexpr std::uint32_t embedded_attempts = 6;
constexpr std::uint32_t candidate_attempts = 4;

// Up to `attempts` checks through the host, `pause` after each failed one.
asio::awaitable<bool> wait_answering(GatewayState state, WatchdogHost& host, std::string name, std::uint16_t port,
                                     std::uint32_t attempts, std::chrono::milliseconds pause) {
    for (std::uint32_t i = 0; i < attempts; ++i) {
        if (co_await host.answers(state, name, port)) co_return true;
        co_await core::sleep_for(pause);
    }
    co_return false;
}

}  // namespace

asio::awaitable<bool> WatchdogHost::answers(GatewayState state, std::string host, std::uint16_t port) {
    co_return co_await health_check(*upstream_client(state), std::move(host), port);
}

asio::awaitable<core::Result<std::string>> WatchdogHost::start_embedded_gateway(GatewayState state) {
    co_return co_await start_gateway_server(std::move(state));
}

asio::awaitable<core::Status> recover_gateway(GatewayState state, WatchdogHost& host, WatchdogOptions options) {
    routing::AppConfig settings = host.settings();
    std::string host_name = probe_host(settings);

    if (!gateway_server_running(state)) {
        auto started = co_await host.start_embedded_gateway(state);
        if (!started)
            core::log::warn(watchdog_log_target, "watchdog embedded start failed", {{"error", started.error().chain()}});
    }

    routing::AppConfig effective = co_await host.effective_settings();
    if (co_await wait_answering(state, host, host_name, effective.port, embedded_attempts, options.pause)) {
        (void)co_await host.sync_port_change();
        co_return core::ok();
    }

    if (auto launched = co_await host.launch_background_gateway(); !launched) co_return core::fail(launched.error());

    bool found = false;
    for (std::uint16_t port : routing::settings::candidate_ports(effective)) {
        if (co_await wait_answering(state, host, host_name, port, candidate_attempts, options.pause)) {
            found = true;
            break;
        }
    }
    if (!found) co_return core::fail("watchdog: health check still failing after recovery");
    co_return co_await host.sync_port_change();
}

asio::awaitable<void> watchdog_check(GatewayState state, WatchdogHost& host, WatchdogOptions options) {
    routing::AppConfig settings = host.settings();
    if (!settings.gateway_watchdog_enabled || host.stopped_by_user()) co_return;
    const routing::AppConfig effective = co_await host.effective_settings();
    const bool healthy = co_await host.answers(state, probe_host(effective), effective.port);
    if (healthy) co_return;
    core::log::warn(watchdog_log_target, "gateway watchdog: unreachable, attempting recovery");
    auto recovered = co_await recover_gateway(state, host, options);
    if (recovered)
        core::log::info(watchdog_log_target, "gateway watchdog: recovery succeeded");
    else
        core::log::warn(watchdog_log_target, "gateway watchdog recovery failed", {{"error", recovered.error().chain()}});
}

ServiceLoop::Body watchdog_loop_body(GatewayState state, std::shared_ptr<WatchdogHost> host, WatchdogOptions options) {
    return [state, host, options](ServiceLoop& loop) -> asio::awaitable<void> {
        GatewayState st = state;
        std::shared_ptr<WatchdogHost> h = host;
        while (co_await loop.sleep(watchdog_interval)) {
            if (h->quitting()) {
                core::log::info(watchdog_log_target, "gateway watchdog: quitting, stop watching");
                co_return;
            }
            try {
                co_await watchdog_check(st, *h, options);
            } catch (...) {
            }
            loop.cycle_done();
        }
    };
}

}  // namespace vorn::gateway
