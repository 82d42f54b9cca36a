/*
 * Runs the test of one provider and carries the outcome into two copies of the configuration.
 * test_provider awaits the probe, writes the verdict into the gateway's settings, then takes a
 * fresh snapshot of those settings and copies the entry from there into the application's
 * configuration. The order matters: the second write reads what the first one left.
 */
#include "commands/provider_status.hpp"

#include "gateway/server/state.hpp"

namespace vorn::commands {

namespace {

// The pointer reaches into the vector, so it holds only while that vector is neither changed nor
// destroyed; null means no entry has the id.
routing::ProviderConfig* find_provider(std::vector<routing::ProviderConfig>& providers, const std::string& id) {
    for (auto& p : providers)
        if (p.id == id) return &p;
    return nullptr;
}

const routing::ProviderConfig* find_provider(const std::vector<routing::ProviderConfig>& providers,
                                             const std::string& id) {
    for (const auto& p : providers)
        if (p.id == id) return &p;
    return nullptr;
}

}  // namespace

asio::awaitable<core::Result<gateway::ProviderTestRun>> probe_provider(AppRuntime rt, std::string id) {
    co_return co_await gateway::run_provider_test(rt.gateway, std::move(id));
}

asio::awaitable<core::Result<gateway::ProviderTestResult>> test_provider(AppRuntime rt, std::string id,
                                                                        const core::time::Clock& clock) {
    auto run = co_await probe_provider(rt, id);
    if (!run) co_return core::fail(run.error());
    const gateway::ProviderTestResult result = run->result;
    const core::record::UtcTime checked = clock.now();

    // The gateway's settings in force (the bound port they carry is kept as it is). Reached
    // through the handle's reference: a command always runs with a gateway, and the null branch
    // of `->` is not one the optimised link should reason about.
    gateway::GatewayShared& shared = *rt.gateway;
    // The copy starts from the settings current at this moment, not from those before the probe,
    // so edits made while the probe ran survive; if the entry is gone by now, the copy goes back
    // unchanged.
    shared.settings.current.update([&](const routing::AppConfig& current) {
        routing::AppConfig next = current;
        if (auto* p = find_provider(next.providers, id)) {
            p->status = result.status;
            p->last_checked_at = checked;
            p->last_error = result.report.error;
        }
        return next;
    });

    gateway::SettingsPtr snapshot = co_await gateway::settings_snapshot(rt.gateway);
    // Points into `snapshot`, which must therefore live until the save below has finished.
    const routing::ProviderConfig* seen = find_provider(snapshot->providers, id);
    auto saved = co_await update_settings_if(rt, [&](routing::AppConfig& cfg) {
        auto* p = find_provider(cfg.providers, id);
        if (!p) return false;
        if (seen) {
            p->status = seen->status;
            p->last_checked_at = seen->last_checked_at;
            p->last_error = seen->last_error;
        } else {
            p->status = result.status;
            p->last_checked_at = checked;
        }
        return true;
    });
    if (!saved) co_return core::fail(saved.error());
    co_return result;
}

}  // namespace vorn::commands
