// `test`: one small chat request to every configured provider, one after the other.

#include <cstdio>

#include "cli/app_runtime.hpp"
#include "cli/commands.hpp"
#include "cli/console.hpp"
#include "commands/provider_status.hpp"
#include "commands/runtime.hpp"
#include "core/record/record.hpp"
#include "core/runtime.hpp"
#include "gateway/accounting/notices.hpp"
#include "routing/settings/free_routes.hpp"

namespace vorn::cli {

namespace {

// A failure text for one console line: line breaks and other control characters as spaces.
std::string one_line(std::string text) {
    for (char& c : text)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = ' ';
    return text;
}

// Probes every provider of the configuration in turn (the provider test without its record:
// nothing here writes the file).
core::Status test_providers(const commands::AppRuntime& app, const CommandContext& context) {
    const std::vector<routing::ProviderConfig> providers = app.config_copy().providers;
    std::size_t enabled_down = 0;
    for (const routing::ProviderConfig& p : providers) {
        // A free route still on its placeholder origin is no provider yet: nothing to probe.
        if (!routing::settings::is_configured_provider(p)) {
            print_line(p.name + ": 未配置");
            print_line("  " + std::string(gateway::not_configured_hint));
            continue;
        }
        auto run = context.runtime.block_on(commands::probe_provider(app, p.id));
        if (!run) return core::fail(std::move(run.error()));
        const auto& report = run->result.report;
        char speed[64];
        std::snprintf(speed, sizeof speed, "%.1f", report.tokens_per_sec);
        print_line(p.name + ": " + std::string(core::record::enum_text(run->result.status)) + " (" +
                   std::to_string(report.latency_ms) + "ms, " + speed + " t/s)");
        if (run->result.status == routing::ProviderStatus::Available) continue;
        // Why, on the next line: the HTTP status or the error, on one line.
        print_line("  原因：" + one_line(report.error.value_or("无可读回复")) + (p.enabled ? "" : "（已停用）"));
        if (p.enabled && run->result.status == routing::ProviderStatus::Unavailable) ++enabled_down;
    }
    if (enabled_down > 0)
        return core::fail(std::to_string(enabled_down) + " 个已启用的模型配置不可用");
    return core::ok();
}

}  // namespace

core::Status run_test(const CommandContext& context) {
    return with_app_runtime(context, [&](const commands::AppRuntime& app) { return test_providers(app, context); });
}

}  // namespace vorn::cli
