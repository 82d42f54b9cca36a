// The cooldowns of attempt keys, one update of the gateway's cooldown map each.

#include "gateway/paths/attempt/candidates.hpp"
#include "gateway/server/state.hpp"

namespace vorn::gateway {

// The map is locked only while some key cools down (`cooling` tells without a lock), and for
// a change only when there is one to make.
std::optional<std::chrono::nanoseconds> check_cooldown(const GatewayState& state, const std::string& key,
                                                       core::time::Instant now) {
    UpstreamGroup& u = state->upstream;
    if (u.cooling.load(std::memory_order_acquire) == 0) return std::nullopt;
    if (!u.cooldowns.with_read([&](const CooldownMap& m) { return m.contains(key); })) return std::nullopt;
    return u.cooldowns.update([&](CooldownMap& m) {
        auto remaining = m.check(key, now);
        u.cooling.store(m.size(), std::memory_order_release);
        return remaining;
    });
}

void start_cooldown(const GatewayState& state, const std::string& key, core::time::Instant now) {
    UpstreamGroup& u = state->upstream;
    u.cooldowns.update([&](CooldownMap& m) {
        m.start(key, now);
        u.cooling.store(m.size(), std::memory_order_release);
    });
}

void clear_cooldown(const GatewayState& state, const std::string& key) {
    UpstreamGroup& u = state->upstream;
    if (u.cooling.load(std::memory_order_acquire) == 0) return;
    if (!u.cooldowns.with_read([&](const CooldownMap& m) { return m.contains(key); })) return;
    u.cooldowns.update([&](CooldownMap& m) {
        m.clear(key);
        u.cooling.store(m.size(), std::memory_order_release);
    });
}

}  // namespace vorn::gateway
