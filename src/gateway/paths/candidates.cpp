#include "gateway/paths/candidates.hpp"
#include "gateway/paths/request_decision.hpp"
#include "gateway/server/state.hpp"

#include "core/text/text.hpp"
#include "routing/stores/key_pool_store.hpp"

namespace vorn::gateway {

RequestDecision request_decision(const GatewayState& state, const core::http::Headers& headers, bool force_codex,
                                 std::string_view request_id) {
    return resolve_request_decision(request_rules_snapshot(state), headers, force_codex, request_id);
}

CandidateList resolve_request_candidates(const GatewayState& state, const AppConfig& settings,
                                         std::string_view requested_model, core::time::Instant now) {
    const ProviderSettings ps = provider_settings(settings);
    const auto registry = state->stores.model_registry.read();
    const auto fallback = fallback_model_name(ps);

    std::optional<routing::StrategyBox> box;
    std::vector<routing::ProviderConfig> from_box;
    state->upstream.strategy.update([&](StrategyState& s) {
        const routing::StrategyBox* found = find_strategy_box(s.boxes, requested_model, fallback);
        if (!found) return;
        box = *found;
        from_box = box_turn_candidates(*found, s.box_sequence, s.health, now, ps.providers, registry);
    });
    CandidateList list = candidate_list(box ? &*box : nullptr, std::move(from_box), ps);

    assign_pool_keys(list, [&](const routing::ProviderConfig& c) -> std::optional<std::string> {
        auto pool = state->stores.key_pools.with_read([&](const routing::ApiKeyPoolsFile& f) -> std::optional<routing::ApiKeyPool> {
            const routing::ApiKeyPool* p = routing::find_provider_pool(f.pools, c.id);
            if (!p) return std::nullopt;
            return *p;
        });
        if (!pool) return std::nullopt;
        auto entry = state->upstream.pool_rotation.update(
            [&](routing::RotationCounters& counters) { return routing::select_pool_key(*pool, counters); });
        if (!entry) return std::nullopt;
        return entry->key;
    });
    return list;
}

bool candidate_has_key(const routing::ProviderConfig& candidate) { return !core::text::trim(candidate.api_key).empty(); }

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
