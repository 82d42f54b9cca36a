#include "routing/records/free_route.hpp"

#include <cmath>
#include <limits>

namespace vorn::routing {

const FreeRouteRow* best_free_route(const std::vector<FreeRouteRow>& rows) {
    constexpr double epsilon = std::numeric_limits<double>::epsilon();  // 2^-52
    const FreeRouteRow* best = nullptr;
    for (const auto& row : rows) {
        if (!row.ok) continue;
        if (!best) {
            best = &row;
            continue;
        }
        double speed = row.tokens_per_sec.value_or(0.0);
        double best_speed = best->tokens_per_sec.value_or(0.0);
        if (speed > best_speed + epsilon) {
            best = &row;
        } else if (std::abs(speed - best_speed) <= epsilon) {
            if (row.latency_ms && (!best->latency_ms || *row.latency_ms < *best->latency_ms)) best = &row;
        }
    }
    return best;
}

}  // namespace vorn::routing
