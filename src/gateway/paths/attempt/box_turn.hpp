#pragma once
// The strategy-box step of a request's candidate resolution, under the strategy store's write
// lock.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/time/clock.hpp"
#include "gateway/paths/attempt/candidate_resolution.hpp"
#include "gateway/server/state_fwd.hpp"
#include "routing/records/provider.hpp"
#include "routing/records/strategy_box.hpp"

namespace vorn::gateway {

struct ProviderSettings;  // gateway/paths/request_decision.hpp

// The box the request's candidates come from (a copy) and its members as candidates, in their
// order for this turn.
struct BoxTurn {
    routing::StrategyBox box;
    std::vector<routing::ProviderConfig> candidates;
};

// The box for the requested model (else the fallback model) and its next turn, its members
// checked against a copy of the model registry; none when no box matches (nothing is counted
// then).
std::optional<BoxTurn> take_box_turn(const GatewayState& state, std::string_view requested_model,
                                     const std::optional<std::string>& fallback_model,
                                     const ProviderSettings& settings, core::time::Instant now);

}  // namespace vorn::gateway
