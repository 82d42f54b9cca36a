#pragma once
// The attempt list of one pass (a free-route candidate may stand for the whole family of free
// models) and the 30-second cooldown that keeps a candidate out of the following requests.

#include <chrono>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/time/clock.hpp"
#include "gateway/server/cooldowns.hpp"
#include "routing/records/provider.hpp"

namespace vorn::gateway {

// One candidate as the attempts of a pass: the candidate, a free route re-targeted at the route
// of its model (`settings::apply_free_route`), followed, for a free route with `expand`, by one
// copy per other row of the free route table (`settings::free_routes`), in table order.
std::vector<routing::ProviderConfig> expand_candidate(const routing::ProviderConfig& candidate, bool expand);

// `expand_candidate` over every candidate, concatenated in order. The paths pass the
// snapshot's `failover_enabled` as `expand`.
std::vector<routing::ProviderConfig> build_attempt_list(std::span<const routing::ProviderConfig> candidates,
                                                        bool expand);

// For a free route (`is_free_channel`) "id|base_url|model_name"; for any other candidate its id.
std::string cooldown_key(const routing::ProviderConfig& candidate);

}  // namespace vorn::gateway
