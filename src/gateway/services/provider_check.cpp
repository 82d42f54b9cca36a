#include "gateway/services/provider_check.hpp"
#include "gateway/server/state_access.hpp"
#include "routing/records/settings.hpp"

#include "gateway/log_target.hpp"

#include "core/log/log.hpp"
#include "routing/probe/provider_probe.hpp"

namespace vorn::gateway {

routing::ProviderStatus status_of(const routing::probe::ProbeReport& report) {
    return report.ok ? routing::ProviderStatus::Available : routing::ProviderStatus::Unavailable;
}

asio::awaitable<core::Result<ProviderTestRun>> run_provider_test(GatewayState state, std::string id) {
    ProviderTestRun run;
    {
        SettingsPtr settings = current_settings(state);
        const routing::ProviderConfig* found = nullptr;
        for (const auto& p : settings->providers)
            if (p.id == id) {
                found = &p;
                break;
            }
        if (!found) co_return core::fail(std::string(provider_not_found_message));
        run.provider = *found;
    }
    run.result.report = co_await routing::probe::probe_provider(*upstream_client(state), run.provider);
    run.result.status = status_of(run.result.report);
    if (!run.result.report.ok)
        core::log::warn(log_target, "provider test failed",
                        {{"provider", run.provider.name}, {"error", run.result.report.error.value_or("")}});
    co_return run;
}

}  // namespace vorn::gateway
