#include "gateway/paths/attempt/box_turn.hpp"
#include "gateway/paths/attempt/candidate_resolution.hpp"
#include "gateway/paths/attempt/request_decision.hpp"
#include "gateway/server/state.hpp"

namespace vorn::gateway {

std::optional<BoxTurn> take_box_turn(const GatewayState& state, std::string_view requested_model,
                                     const std::optional<std::string>& fallback_model,
                                     const ProviderSettings& settings, core::time::Instant now) {
    // A request no box serves changes nothing in the strategy store: it is looked at under the
    // shared lock, and the registry is copied only for a box's turn.
    const bool boxed = state->upstream.strategy.with_read([&](const StrategyState& s) {
        return find_strategy_box(s.boxes, requested_model, fallback_model) != nullptr;
    });
    if (!boxed) return std::nullopt;
    const auto registry = state->stores.model_registry.read();
    std::optional<BoxTurn> turn;
    state->upstream.strategy.update([&](StrategyState& s) {
        const routing::StrategyBox* found = find_strategy_box(s.boxes, requested_model, fallback_model);
        if (!found) return;
        turn.emplace(BoxTurn{*found, box_turn_candidates(*found, s.box_sequence, s.health, now, settings.providers,
                                                         registry)});
    });
    return turn;
}

}  // namespace vorn::gateway
