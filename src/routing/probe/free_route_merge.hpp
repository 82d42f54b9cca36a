#pragma once
// Turning the outputs of one free-route test run into rows: an answered route gives its row;
// a route that gave nothing in time falls back to a fresh cached verdict, or counts as
// unanswered.

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "core/time/clock.hpp"
#include "routing/probe/probe_cache.hpp"
#include "routing/records/free_route.hpp"

namespace vorn::routing::probe {

// What one route's job gave: its model id and a row, or nothing when it was cut off.
struct FreeRouteJobOutput {
    std::string model;
    std::optional<FreeRouteRow> row;
};

struct FreeMergeResult {
    std::vector<FreeRouteRow> rows;  // in the order of the outputs
    std::size_t from_cache = 0;      // rows taken from the cache for outputs without a row
    std::size_t unanswered = 0;      // outputs without a row and without a fresh verdict
};

FreeMergeResult merge_probe_outputs(const std::vector<FreeRouteJobOutput>& outputs, const FreeProbeCache& cache,
                                    const core::time::Clock& clock = core::time::system_clock());

// The settings side's name for the same merge.
inline FreeMergeResult merge_free_results(const std::vector<FreeRouteJobOutput>& outputs, const FreeProbeCache& cache,
                                          const core::time::Clock& clock = core::time::system_clock()) {
    return merge_probe_outputs(outputs, cache, clock);
}

}  // namespace vorn::routing::probe
