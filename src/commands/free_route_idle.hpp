#pragma once
// The background probe of the free routes: while the experimental free provider is on and its
// disclaimer accepted, the free routes are tested at a fixed interval (at least 300 s) when the
// settings turn the probe on; with automatic rotation also on, the provider is moved to the
// fastest answering route and the configuration is saved and handed to the gateway.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "commands/runtime.hpp"
#include "core/time/clock.hpp"
#include "gateway/services/service_loop.hpp"
#include "routing/records/free_route.hpp"

namespace vorn::commands {

inline constexpr std::string_view free_idle_log_target = "vorn_lib::experimental_free_idle";
inline constexpr std::uint64_t free_idle_min_interval_secs = 300;

// The sleep of one cycle: the interval in seconds, at least 300.
std::chrono::milliseconds free_idle_sleep(std::uint64_t interval_secs);

// Tests the whole free-route catalogue (no filter, no budget, fresh verdicts reused).
using FreeRoutesTest = std::function<asio::awaitable<std::vector<routing::FreeRouteRow>>()>;

// The test of the probe subsystem with the gateway's HTTP client and the configuration folder.
FreeRoutesTest catalogue_free_routes_test(AppRuntime runtime);

// One cycle after its sleep, with the values noted before the sleep: the test when the probe
// is on and the provider eligible, then, with rotation on, the move to the best route.
asio::awaitable<void> free_idle_round(AppRuntime runtime, const FreeRoutesTest& test, bool probe_enabled,
                                      bool eligible, bool rotate_enabled);

// Starts the loop on `clock` (kept by the runtime until shutdown). Without `test`, the
// catalogue test.
void spawn_free_route_rotation(AppRuntime& runtime, core::time::Clock& clock = core::time::system_clock(),
                               FreeRoutesTest test = {});

}  // namespace vorn::commands
