#pragma once
// The outcome of testing one free route, as the settings side and the commands see it, and the
// choice of the best route among such rows: the fastest answering route, the lower latency
// between routes of equal speed.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/record/declare.hpp"

namespace vorn::routing {

// The categories of the free-route probe cache.
enum class FreeProbeCategory { Ok, ChatOnly, Transient, Reject };

struct FreeRouteRow {
    std::string model;
    bool ok = false;
    std::optional<std::uint64_t> latency_ms;
    std::optional<double> tokens_per_sec;
    bool chat_only = false;
    bool from_cache = false;
    std::optional<FreeProbeCategory> category;

    bool operator==(const FreeRouteRow&) const = default;
};

// Among the rows with ok set, in the given order: a row's speed is its tokens_per_sec (0 when
// absent); a later row replaces the best so far when its speed is higher by more than 2^-52;
// when the speeds differ by at most 2^-52, when it has a latency and the best so far has none
// or a higher one. Null when no row is ok.
const FreeRouteRow* best_free_route(const std::vector<FreeRouteRow>& rows);

}  // namespace vorn::routing

namespace vorn::core::record {

template <>
struct Enum<routing::FreeProbeCategory> {
    static constexpr std::string_view name = "FreeProbeCategory";
    static constexpr auto spellings = std::array{spelling(routing::FreeProbeCategory::Ok, "ok"),
                                                 spelling(routing::FreeProbeCategory::ChatOnly, "chat_only"),
                                                 spelling(routing::FreeProbeCategory::Transient, "transient"),
                                                 spelling(routing::FreeProbeCategory::Reject, "reject")};
};

}  // namespace vorn::core::record
