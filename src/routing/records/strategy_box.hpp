#pragma once
// Strategy boxes: a public model ID of their own, served by member channels chosen by a mode.
// The same records are the file `strategy-boxes.json` and what the pages send and receive.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/record/declare.hpp"

namespace vorn::routing {

enum class StrategyMode { Priority, Weighted, RoundRobin, SpeedThreshold };

struct StrategyMember {
    std::string provider_id;
    std::string model_name;
    std::uint32_t weight = 1;
    std::uint32_t priority = 1;

    bool operator==(const StrategyMember&) const = default;
};

struct StrategyBox {
    std::string id;
    std::string name;
    std::string public_model_id;
    std::vector<StrategyMember> members;
    StrategyMode mode = StrategyMode::Priority;
    std::optional<std::uint64_t> speed_threshold_ms;
    std::optional<std::uint64_t> cooldown_ms;
    bool enabled = true;

    bool operator==(const StrategyBox&) const = default;
};

// The whole of `strategy-boxes.json`; the writer always writes version 1.
struct StrategyBoxFile {
    std::uint32_t version = 1;
    std::vector<StrategyBox> boxes;
};

}  // namespace vorn::routing

namespace vorn::core::record {

template <>
struct Enum<routing::StrategyMode> {
    static constexpr std::string_view name = "StrategyMode";
    static constexpr auto spellings = std::array{spelling(routing::StrategyMode::Priority, "priority"),
                                                 spelling(routing::StrategyMode::Weighted, "weighted"),
                                                 spelling(routing::StrategyMode::RoundRobin, "round_robin"),
                                                 spelling(routing::StrategyMode::SpeedThreshold, "speed_threshold")};
};

}  // namespace vorn::core::record
