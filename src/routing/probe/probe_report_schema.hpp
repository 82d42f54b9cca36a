#pragma once
// How a probe report is read and written (core/record). Included where it is encoded or
// decoded; code that only uses the report includes "routing/probe/probe_report.hpp".

#include "core/record/record.hpp"
#include "routing/probe/probe_report.hpp"

namespace vorn::core::record {

template <>
struct Schema<routing::probe::ProbeReport> {
    using T = routing::probe::ProbeReport;
    static constexpr std::string_view name = "ProbeReport";
    static constexpr auto fields =
        std::tuple{field("ok", &T::ok),
                   field("reply", &T::reply).optional(),
                   field("latencyMs", &T::latency_ms),
                   field("tokensPerSec", &T::tokens_per_sec),
                   field("completionTokens", &T::completion_tokens),
                   field("estimated", &T::estimated),
                   field("error", &T::error).optional()};
};

}  // namespace vorn::core::record
