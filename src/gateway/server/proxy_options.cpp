/*
 * Performs the wait between proxy passes and measures elapsed milliseconds, either on an
 * instance's own timing or on the real clock.
 */
#include "gateway/server/proxy_options.hpp"

#include "core/runtime.hpp"

namespace vorn::gateway {

asio::awaitable<void> wait_between_passes(const ProxyTiming& timing, std::chrono::nanoseconds wait) {
    if (timing.sleep) {
        co_await timing.sleep(wait);
        co_return;
    }
    // A cancelled wait ends early, without an exception; the caller looks at the cancellation.
    co_await core::pause_for(std::chrono::ceil<std::chrono::milliseconds>(wait));
}

std::uint64_t millis_since(const ProxyTiming& timing, core::time::Instant start) {
    auto d = timing.steady_now() - start;
    // A start later than the present counts as 0; without this the unsigned cast would turn -5 ms
    // into an enormous duration.
    if (d.count() < 0) return 0;
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

std::uint64_t millis_since(core::time::Instant start) {
    auto d = core::time::steady_now() - start;
    // Same floor at 0 as above, for the same unsigned result.
    if (d.count() < 0) return 0;
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

}  // namespace vorn::gateway
