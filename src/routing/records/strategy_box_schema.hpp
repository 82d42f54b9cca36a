#pragma once
// How the strategy box records are read and written (core/record). Included where they are
// encoded or decoded; code that only uses the records includes "routing/records/strategy_box.hpp".

#include "core/record/record.hpp"
#include "routing/records/strategy_box.hpp"

namespace vorn::core::record {

template <>
struct Schema<routing::StrategyMember> {
    using T = routing::StrategyMember;
    static constexpr std::string_view name = "StrategyMember";
    static constexpr auto fields = std::tuple{field("providerId", &T::provider_id),
                                              field("modelName", &T::model_name),
                                              field("weight", &T::weight).defaulted(),
                                              field("priority", &T::priority).defaulted()};
};

template <>
struct Schema<routing::StrategyBox> {
    using T = routing::StrategyBox;
    static constexpr std::string_view name = "StrategyBox";
    static constexpr auto fields = std::tuple{field("id", &T::id).defaulted(),
                                              field("name", &T::name),
                                              field("publicModelId", &T::public_model_id),
                                              field("members", &T::members).defaulted(),
                                              field("mode", &T::mode).defaulted(),
                                              field("speedThresholdMs", &T::speed_threshold_ms).optional_tail(),
                                              field("cooldownMs", &T::cooldown_ms).optional_tail(),
                                              field("enabled", &T::enabled).defaulted()};
};

template <>
struct Schema<routing::StrategyBoxFile> {
    using T = routing::StrategyBoxFile;
    static constexpr std::string_view name = "StrategyBoxFile";
    static constexpr auto fields =
        std::tuple{field("version", &T::version).defaulted(), field("boxes", &T::boxes).defaulted()};
};

}  // namespace vorn::core::record
