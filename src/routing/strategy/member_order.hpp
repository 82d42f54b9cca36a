#pragma once
// The order in which the members of a strategy box are tried for one request.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "routing/records/strategy_box.hpp"
#include "routing/strategy/member_health.hpp"

namespace vorn::routing {

// At most this many members are tried for one request.
inline constexpr std::size_t max_strategy_attempts = 8;

// The members to try, in order, at most eight. `sequence` is the box's request counter (1 for
// the first request after start). Health is read only in the speed-threshold mode, against
// `now`. Pure: the same inputs always give the same order.
std::vector<StrategyMember> order_strategy_members(std::string_view box_id, const std::vector<StrategyMember>& members,
                                                   StrategyMode mode, std::optional<std::uint64_t> speed_threshold_ms,
                                                   const MemberHealthMap& health, std::uint64_t sequence,
                                                   MonotonicInstant now);

// The box's own members, mode and threshold.
std::vector<StrategyMember> order_strategy_members(const StrategyBox& box, const MemberHealthMap& health,
                                                   std::uint64_t sequence, MonotonicInstant now);

// Copies of the members whose weight is not 0 (those the weighted mode draws from).
std::vector<StrategyMember> weighted_members(const std::vector<StrategyMember>& members);

// One step of the weighted mode's generator: state * 6364136223846793005 + 1442695040888963407
// modulo 2^64.
constexpr std::uint64_t weighted_step(std::uint64_t state) {
    return state * 6364136223846793005ULL + 1442695040888963407ULL;
}

}  // namespace vorn::routing
