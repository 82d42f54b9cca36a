#pragma once
// What the settings page of the free channel receives: one candidate per catalogue route, and
// the page form of a test row. Both are only written.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/record/record.hpp"
#include "routing/records/free_route.hpp"

namespace vorn::routing::probe {

struct FreeRouteCandidate {
    std::string model;  // as written in the catalogue
    std::string host;   // host of the route's base URL (a port included)
};

// One candidate per catalogue route, in order; reads no settings and no files.
std::vector<FreeRouteCandidate> list_experimental_free_candidates();

// Whether a row was probed in this run or taken from the probe cache.
enum class ProbeSource { Live, Cache };

struct FreeRouteRowView {
    std::string name;
    bool available = false;
    std::optional<std::uint64_t> latency_ms;
    std::optional<double> tokens_per_sec;  // a value that is not finite is written as null
    bool chat_only = false;
    ProbeSource source = ProbeSource::Live;
    std::optional<FreeProbeCategory> category;  // key left out when absent
};

FreeRouteRowView free_route_row_view(const FreeRouteRow& row);
std::vector<FreeRouteRowView> free_route_row_views(const std::vector<FreeRouteRow>& rows);

}  // namespace vorn::routing::probe

namespace vorn::core::record {

template <>
struct Schema<routing::probe::FreeRouteCandidate> {
    using T = routing::probe::FreeRouteCandidate;
    static constexpr std::string_view name = "FreeRouteCandidate";
    static constexpr auto fields = std::tuple{field("model", &T::model), field("host", &T::host)};
};

template <>
struct Enum<routing::probe::ProbeSource> {
    static constexpr std::string_view name = "ProbeSource";
    static constexpr auto spellings = std::array{spelling(routing::probe::ProbeSource::Live, "live"),
                                                 spelling(routing::probe::ProbeSource::Cache, "cache")};
};

template <>
struct Schema<routing::probe::FreeRouteRowView> {
    using T = routing::probe::FreeRouteRowView;
    static constexpr std::string_view name = "FreeRouteRow";
    static constexpr auto fields = std::tuple{field("name", &T::name),
                                              field("available", &T::available),
                                              field("latencyMs", &T::latency_ms).optional(),
                                              field("tokensPerSec", &T::tokens_per_sec).optional(),
                                              field("chatOnly", &T::chat_only),
                                              field("source", &T::source),
                                              field("category", &T::category).optional().skip_none()};
};

}  // namespace vorn::core::record
