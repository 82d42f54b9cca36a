#include "gateway/services/provider_check.hpp"
#include "gateway/server/state.hpp"

#include "gateway/log_target.hpp"

#include "core/log/log.hpp"
#include "routing/probe/provider_probe.hpp"
#include "routing/records/settings.hpp"

namespace vorn::gateway {

routing::ProviderStatus status_of(const routing::probe::ProbeReport& report) {
    return report.ok ? routing::ProviderStatus::Available : routing::ProviderStatus::Unavailable;
}

asio::awaitable<core::Result<ProviderTestRun>> run_provider_test(GatewayState state, std::string id) {
    std::optional<routing::ProviderConfig> found;
    {
        SettingsPtr settings = current_settings(state);
        for (const auto& p : settings->providers)
            if (p.id == id) {
                found = p;
                break;
            }
    }
    if (!found) co_return core::fail(std::string(provider_not_found_message));

    ProviderTestRun run;
    run.provider = *found;
    run.result.report = co_await routing::probe::probe_provider(*state->upstream.http_client, *found);
    run.result.status = status_of(run.result.report);
    if (!run.result.report.ok)
        core::log::warn(log_target, "provider test failed",
                        {{"provider", found->name}, {"error", run.result.report.error.value_or("")}});
    co_return run;
}

}  // namespace vorn::gateway
