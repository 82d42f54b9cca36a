#include "gateway/paths/candidates.hpp"
#include "gateway/paths/request_decision.hpp"
#include "gateway/server/state.hpp"

#include "core/text/text.hpp"

namespace vorn::gateway {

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

    assign_pool_keys(list, [&](const routing::ProviderConfig& c) { return choose_pool_key(state, c); });
    return list;
}

bool candidate_has_key(const routing::ProviderConfig& candidate) { return !core::text::trim(candidate.api_key).empty(); }

}  // namespace vorn::gateway
