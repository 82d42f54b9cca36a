// `test`: one small chat request to every configured provider, one after the other.

#include <cstdio>

#include "cli/commands.hpp"
#include "cli/console.hpp"
#include "core/record/record.hpp"
#include "core/runtime.hpp"
#include "gateway/services/provider_check.hpp"
#include "gateway/server/state.hpp"
#include "gateway/server/state_options.hpp"
#include "routing/settings/config_file.hpp"

namespace vorn::cli {

core::Status run_test(const CommandContext& context) {
    auto loaded = routing::settings::load_or_create_config(context.paths);
    if (!loaded) return core::fail(std::move(loaded.error()));
    const std::vector<routing::ProviderConfig> providers = loaded->config.providers;

    // The shared state keeps the outcomes in memory only: nothing here writes the file.
    gateway::GatewayOptions options;
    options.config_dir = loaded->paths.config_dir;
    options.settings = loaded->config;
    gateway::GatewayState state = gateway::GatewayState::create(context.runtime, std::move(options));

    for (const routing::ProviderConfig& p : providers) {
        auto run = context.runtime.block_on(gateway::run_provider_test(state, p.id));
        if (!run) return core::fail(std::move(run.error()));
        const auto& report = run->result.report;
        char speed[64];
        std::snprintf(speed, sizeof speed, "%.1f", report.tokens_per_sec);
        print_line(p.name + ": " + std::string(core::record::enum_text(run->result.status)) + " (" +
                   std::to_string(report.latency_ms) + "ms, " + speed + " t/s)");
    }
    return core::ok();
}

}  // namespace vorn::cli
