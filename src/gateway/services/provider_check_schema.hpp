#pragma once
// How a provider test result is read and written (core/record). Included where it is encoded;
// code that only runs the test includes "gateway/services/provider_check.hpp".

#include "core/record/record.hpp"
#include "gateway/services/provider_check.hpp"
#include "routing/probe/probe_report_schema.hpp"

namespace vorn::core::record {

template <>
struct Schema<gateway::ProviderTestResult> {
    using T = gateway::ProviderTestResult;
    static constexpr std::string_view name = "ProviderTestResult";
    static constexpr auto fields = std::tuple{field("report", &T::report), field("status", &T::status)};
};

}  // namespace vorn::core::record
