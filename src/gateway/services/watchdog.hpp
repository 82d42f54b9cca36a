#pragma once
// The gateway watchdog of the desktop program: every 20 seconds it asks the gateway's health
// route whether it answers and, when it does not, restarts the embedded server or, failing
// that, has a background gateway started, then confirms that some gateway answers again.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "core/time/clock.hpp"
#include "gateway/services/health_probe.hpp"
#include "gateway/services/service_loop.hpp"
#include "gateway/server/state_fwd.hpp"

namespace vorn::gateway {

inline constexpr std::chrono::milliseconds watchdog_interval{20'000};
inline constexpr std::string_view watchdog_log_target = "vorn_lib::gateway_watchdog";

// What the watchdog reaches above the gateway, handed in by the application commands: their
// settings (not the gateway's), their port bookkeeping, the background gateway and the
// program's quitting flag.
class WatchdogHost {
public:
    virtual ~WatchdogHost() = default;
    // A copy of the application's settings.
    virtual routing::AppConfig settings() = 0;
    // Those settings with the port actually in use.
    virtual asio::awaitable<routing::AppConfig> effective_settings() = 0;
    // Makes what depends on the gateway's port follow the port in use.
    virtual asio::awaitable<core::Status> sync_port_change() = 0;
    // Starts the embedded gateway (default: its server alone); an owner that keeps one gateway
    // per folder takes the folder's lock first.
    virtual asio::awaitable<core::Result<std::string>> start_embedded_gateway(GatewayState state);
    // Starts the background gateway (in place of an embedded one that does not answer) unless
    // one is alive.
    virtual asio::awaitable<core::Status> launch_background_gateway() = 0;
    virtual bool quitting() = 0;
    // The user stopped the gateway and has not started it again: a cycle does nothing.
    virtual bool stopped_by_user() { return false; }
    // Whether the gateway answers at host:port (default: one health check of the gateway's
    // client); an owner that knows its gateway's proof asks for it.
    virtual asio::awaitable<bool> answers(GatewayState state, std::string host, std::uint16_t port);
};

struct WatchdogOptions {
    // The pause after each failed health check of a recovery's waits.
    std::chrono::milliseconds pause = probe_pause;
};

// The port a cycle checks: the port the embedded server bound while it runs, else the
// configured one.
std::uint16_t watched_port(const GatewayState& state, const routing::AppConfig& settings);

// The recovery of an unreachable gateway; the error is the recovery's failure text.
asio::awaitable<core::Status> recover_gateway(GatewayState state, WatchdogHost& host, WatchdogOptions options = {});

// One cycle after its sleep: nothing when the watchdog is off, the user stopped the gateway or
// it answers at the address in use (the host's effective settings), else
// the recovery with its log events.
asio::awaitable<void> watchdog_check(GatewayState state, WatchdogHost& host, WatchdogOptions options = {});

// The loop's body: sleep 20 s on the loop's clock, end when quitting, check (an exception of a
// check ends that cycle only), again.
ServiceLoop::Body watchdog_loop_body(GatewayState state, std::shared_ptr<WatchdogHost> host, WatchdogOptions options);

// Starts the loop (sleep 20 s on `clock`, end when quitting, check). The loop ends by itself
// once the host reports quitting; stop it (ServiceLoop::stop) before the runtime ends.
std::shared_ptr<ServiceLoop> start_watchdog(const GatewayState& state, std::shared_ptr<WatchdogHost> host,
                                            core::time::Clock& clock = core::time::system_clock(),
                                            WatchdogOptions options = {});

}  // namespace vorn::gateway
