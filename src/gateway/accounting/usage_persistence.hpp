#pragma once
// Usage persistence: the key-pool and client-key usage that requests record in memory (setting
// the stores' dirty flags) is written to "api-key-pools.json" and "client-keys.json" by one
// background loop every 20 seconds, only for a store whose flag is set; stopping the server and
// quitting the program flush it once more.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <memory>

#include "core/time/clock.hpp"
#include "gateway/server/usage_save.hpp"
#include "gateway/services/service_loop.hpp"
#include "gateway/server/state_fwd.hpp"

namespace vorn::gateway {

inline constexpr std::chrono::milliseconds usage_save_interval{20'000};

// Starts the loop: sleep 20 s (on `clock`), save what is dirty, again. Null when the state has
// no configuration folder. Stop it (ServiceLoop::stop) before the runtime ends.
std::shared_ptr<ServiceLoop> start_usage_persistence(const GatewayState& state,
                                                     core::time::Clock& clock = core::time::system_clock());

}  // namespace vorn::gateway
