#pragma once
// Small command result records of the routing services.

#include <cstdint>

#include "core/record/record.hpp"

namespace vorn::routing {

// The answer of `clear_cache`.
struct CacheClearResult {
    std::uint64_t items = 0;
    std::uint64_t bytes = 0;
    bool operator==(const CacheClearResult&) const = default;
};

}  // namespace vorn::routing

namespace vorn::core::record {

template <>
struct Schema<routing::CacheClearResult> {
    using T = routing::CacheClearResult;
    static constexpr std::string_view name = "CacheClearResult";
    static constexpr auto fields = std::tuple{field("items", &T::items), field("bytes", &T::bytes)};
};

}  // namespace vorn::core::record
