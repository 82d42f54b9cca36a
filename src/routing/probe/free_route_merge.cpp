#include "routing/probe/free_route_merge.hpp"

#include "routing/probe/free_route_catalogue.hpp"

namespace vorn::routing::probe {

FreeMergeResult merge_probe_outputs(const std::vector<FreeRouteJobOutput>& outputs, const FreeProbeCache& cache,
                                    const core::time::Clock& clock) {
    FreeMergeResult out;
    for (const auto& output : outputs) {
        if (output.row) {
            out.rows.push_back(*output.row);
            continue;
        }
        auto target = find_free_route_target(output.model);
        auto cached = target ? cached_route_result(cache, target->base_url, output.model, clock) : std::nullopt;
        if (cached) {
            out.rows.push_back(std::move(*cached));
            ++out.from_cache;
        } else {
            ++out.unanswered;
        }
    }
    return out;
}

}  // namespace vorn::routing::probe
