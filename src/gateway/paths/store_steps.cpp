// The request decision and the cooldowns, each one copy or one update of its store.

#include "gateway/paths/candidates.hpp"
#include "gateway/paths/request_decision.hpp"
#include "gateway/server/state.hpp"

namespace vorn::gateway {

RequestDecision request_decision(const GatewayState& state, const core::http::Headers& headers, bool force_codex,
                                 std::string_view request_id) {
    return resolve_request_decision(request_rules_snapshot(state), headers, force_codex, request_id);
}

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
