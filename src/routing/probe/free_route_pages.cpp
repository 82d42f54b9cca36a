#include "routing/probe/free_route_pages.hpp"

#include "routing/probe/free_route_catalogue.hpp"
#include "routing/settings/base_url.hpp"

namespace vorn::routing::probe {

std::vector<FreeRouteCandidate> list_experimental_free_candidates() {
    std::vector<FreeRouteCandidate> out;
    for (auto& target : free_route_targets())
        out.push_back(FreeRouteCandidate{std::move(target.model), settings::url_host(target.base_url)});
    return out;
}

FreeRouteRowView free_route_row_view(const FreeRouteRow& row) {
    return FreeRouteRowView{row.model,     row.ok,
                            row.latency_ms, row.tokens_per_sec,
                            row.chat_only, row.from_cache ? ProbeSource::Cache : ProbeSource::Live,
                            row.category};
}

std::vector<FreeRouteRowView> free_route_row_views(const std::vector<FreeRouteRow>& rows) {
    std::vector<FreeRouteRowView> out;
    out.reserve(rows.size());
    for (const auto& row : rows) out.push_back(free_route_row_view(row));
    return out;
}

}  // namespace vorn::routing::probe
