#include "commands/free_route_idle.hpp"

#include <algorithm>
#include <vector>

#include "core/log/log.hpp"
#include "core/runtime.hpp"
#include "gateway/server/state.hpp"
#include "routing/probe/free_route_probe.hpp"
#include "routing/records/free_route.hpp"
#include "routing/records/provider.hpp"
#include "routing/settings/free_routes.hpp"

namespace vorn::commands {

namespace {

routing::ProviderConfig* first_free_provider(routing::AppConfig& cfg) {
    for (auto& p : cfg.providers)
        if (routing::is_free_channel(p) && p.enabled) return &p;
    return nullptr;
}

struct Noted {
    bool eligible = false;
    bool probe_enabled = false;
    bool rotate_enabled = false;
    std::uint64_t interval_secs = 0;
};

Noted note(const AppRuntime& rt) {
    return rt.config->with_read([](const routing::AppConfig& cfg) {
        Noted n;
        n.eligible = cfg.experimental_free_disclaimer_accepted &&
                     std::any_of(cfg.providers.begin(), cfg.providers.end(), [](const routing::ProviderConfig& p) {
                         // A channel without origins has nothing to probe.
                         return routing::is_free_channel(p) && p.enabled && routing::settings::is_configured_provider(p);
                     });
        n.probe_enabled = cfg.experimental_free_idle_probe_enabled;
        n.rotate_enabled = cfg.experimental_free_auto_rotate;
        n.interval_secs = cfg.experimental_free_idle_probe_interval_secs;
        return n;
    });
}

}  // namespace

std::chrono::milliseconds free_idle_sleep(std::uint64_t interval_secs) {
    return std::chrono::seconds(std::max(interval_secs, free_idle_min_interval_secs));
}

FreeRoutesTest catalogue_free_routes_test(AppRuntime rt) {
    return [rt]() -> asio::awaitable<std::vector<routing::FreeRouteRow>> {
        AppRuntime r = rt;
        routing::probe::FreeTestTools tools{r.runtime(), *r.gateway->upstream.http_client, nullptr};
        routing::probe::FreeTestOptions options;
        auto rows = co_await routing::probe::free_models_test(tools, r.config_dir, std::move(options));
        co_return rows;
    };
}

asio::awaitable<void> free_idle_round(AppRuntime rt, const FreeRoutesTest& test, bool probe_enabled, bool eligible,
                                      bool rotate_enabled) {
    if (!probe_enabled || !eligible) co_return;
    core::log::info(free_idle_log_target, "experimental free idle probe: starting");
    std::vector<routing::FreeRouteRow> results = co_await test();
    if (!rotate_enabled) co_return;

    struct Decision {
        bool found = false;
        bool changed = false;
        std::string current;
        std::optional<routing::FreeRouteRow> best;
    };
    Decision d;
    auto saved = co_await update_settings_if(rt, [&](routing::AppConfig& cfg) {
        routing::ProviderConfig* p = first_free_provider(cfg);
        if (!p) return false;
        d.found = true;
        d.current = p->model_name;
        if (const auto* best = routing::best_free_route(results)) d.best = *best;
        d.changed = routing::settings::select_best_free_route(*p, results);
        return d.changed;
    });
    if (!d.found) co_return;
    if (!d.changed) {
        core::log::info(free_idle_log_target, "experimental free idle probe: kept current route",
                        {{"action", "idle_auto_rotate"},
                         {"reason", "no_better_route"},
                         {"current_route_id", d.current},
                         {"candidate_route_id", d.best ? d.best->model : std::string()}});
        co_return;
    }
    if (!saved) {
        core::log::warn(free_idle_log_target, "experimental free idle probe failed", {{"error", saved.error().chain()}});
        co_return;
    }
    std::vector<core::log::Field> fields{{"action", "idle_auto_rotate"},
                                         {"reason", "tps_latency_probe"},
                                         {"current_route_id", d.current},
                                         {"candidate_route_id", d.best ? d.best->model : std::string()}};
    if (d.best && d.best->tokens_per_sec) fields.emplace_back("tokens_per_sec", *d.best->tokens_per_sec);
    if (d.best && d.best->latency_ms) fields.emplace_back("latency_ms", *d.best->latency_ms);
    core::log::event(core::log::Level::Info, free_idle_log_target, "experimental free idle probe: rotated to best route",
                     fields);
}

void spawn_free_route_rotation(AppRuntime& rt, core::time::Clock& clock, FreeRoutesTest test) {
    if (!test) test = catalogue_free_routes_test(rt);
    auto loop = gateway::ServiceLoop::start(
        rt.runtime(),
        [rt, test](gateway::ServiceLoop& loop) -> asio::awaitable<void> {
            AppRuntime r = rt;
            for (;;) {
                Noted n = note(r);
                if (!co_await loop.sleep(free_idle_sleep(n.interval_secs))) co_return;
                try {
                    co_await free_idle_round(r, test, n.probe_enabled, n.eligible, n.rotate_enabled);
                } catch (...) {
                }
                loop.cycle_done();
            }
        },
        clock);
    keep_loop(rt, std::move(loop));
}

}  // namespace vorn::commands
