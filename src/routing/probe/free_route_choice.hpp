#pragma once
// The choice of the best free route among test rows: the fastest answering route, the lower
// latency between routes of equal speed.

#include <vector>

#include "routing/records/free_route.hpp"

namespace vorn::routing::probe {

// Among the rows with ok set, in the given order: a row's speed is its tokens_per_sec (0 when
// absent); a later row replaces the best so far when its speed is higher by more than 2^-52;
// when the speeds differ by at most 2^-52, when it has a latency and the best so far has none
// or a higher one. Null when no row is ok.
const FreeRouteRow* best_free_route(const std::vector<FreeRouteRow>& rows);

}  // namespace vorn::routing::probe
