// The cooldowns of attempt keys, one update of the gateway's cooldown map each.

#include "gateway/paths/candidates.hpp"
#include "gateway/server/state.hpp"

namespace vorn::gateway {

std::optional<std::chrono::nanoseconds> check_cooldown(const GatewayState& state, const std::string& key,
                                                       core::time::Instant now) {
    return state->upstream.cooldowns.update([&](CooldownMap& m) { return m.check(key, now); });
}

void start_cooldown(const GatewayState& state, const std::string& key, core::time::Instant now) {
    state->upstream.cooldowns.update([&](CooldownMap& m) { m.start(key, now); });
}

void clear_cooldown(const GatewayState& state, const std::string& key) {
    state->upstream.cooldowns.update([&](CooldownMap& m) { m.clear(key); });
}

}  // namespace vorn::gateway
