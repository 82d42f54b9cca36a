#pragma once
// The outcome of testing one free route, as the settings side and the commands see it.

#include <cstdint>
#include <optional>
#include <string>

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
