#include "gateway/services/watchdog.hpp"
#include "gateway/server/state.hpp"
#include "routing/records/settings.hpp"

namespace vorn::gateway {

std::uint16_t watched_port(const GatewayState& state, const routing::AppConfig& settings) {
    auto bound = state->control.with_read([](const GatewayControl& c) -> std::uint16_t {
        return c.running ? c.bound_port : 0;
    });
    return bound != 0 ? bound : settings.port;
}

std::shared_ptr<ServiceLoop> start_watchdog(const GatewayState& state, std::shared_ptr<WatchdogHost> host,
                                            core::time::Clock& clock, WatchdogOptions options) {
    return ServiceLoop::start(state->runtime, watchdog_loop_body(state, std::move(host), options), clock);
}

}  // namespace vorn::gateway
