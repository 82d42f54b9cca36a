#pragma once
// The provider test on the gateway state: the provider's entry looked up in the settings in
// force, probed with the gateway's HTTP client (no lock held), and judged. It writes nothing:
// commands::probe_provider runs it as it stands; the command that also records the outcome and
// saves is commands::test_provider.

#include <boost/asio/awaitable.hpp>

#include <string>

#include "core/result.hpp"
#include "gateway/server/state_fwd.hpp"
#include "routing/probe/probe_report.hpp"
#include "routing/records/provider.hpp"

namespace vorn::gateway {

inline constexpr std::string_view provider_not_found_message = "模型配置不存在";

// What a provider test gives back: the probe's report and the new status.
struct ProviderTestResult {
    routing::probe::ProbeReport report;
    routing::ProviderStatus status = routing::ProviderStatus::Unknown;
};

struct ProviderTestRun {
    routing::ProviderConfig provider;  // the entry as it was probed
    ProviderTestResult result;
};

// Available when the report is ok, else Unavailable.
routing::ProviderStatus status_of(const routing::probe::ProbeReport& report);

// Finds the first provider whose id is `id` (exact) in the settings in force ("模型配置不存在"
// when there is none; nothing is sent), probes it and judges the report. A failed probe logs
// the warning "provider test failed" with `provider` (its name) and `error`.
asio::awaitable<core::Result<ProviderTestRun>> run_provider_test(GatewayState state, std::string id);

}  // namespace vorn::gateway
