/*
 * Runs one background loop that sleeps an interval and then flushes usage, until the sleep reports
 * false.
 */
#include "gateway/accounting/usage_persistence.hpp"
#include "gateway/server/state.hpp"

#include "core/runtime.hpp"

namespace vorn::gateway {

std::shared_ptr<ServiceLoop> start_usage_persistence(const GatewayState& state, core::time::Clock& clock) {
    if (!state->config_dir) return nullptr;
    return ServiceLoop::start(
        state->runtime,
        [state](ServiceLoop& loop) -> asio::awaitable<void> {
            // From here on the loop reads the coroutine frame's own copy, not the lambda's
            // capture.
            GatewayState st = state;
            while (co_await loop.sleep(usage_save_interval)) {
                co_await flush_usage(st);
                loop.cycle_done();
            }
        },
        clock);
}

}  // namespace vorn::gateway
