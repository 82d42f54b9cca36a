#include <string>

#include "cli/commands.hpp"
#include "cli/console.hpp"
#include "commands/background_gateway.hpp"
#include "commands/gateway_lifecycle.hpp"
#include "core/fs/files.hpp"
#include "core/http/client.hpp"
#include "core/runtime.hpp"
#include "core/text/text.hpp"
#include "core/time/clock.hpp"
#include "core/time/format.hpp"
#include "gateway/services/health_probe.hpp"
#include "routing/records/list_ops.hpp"
#include "routing/settings/address.hpp"
#include "routing/settings/config_file.hpp"

namespace vorn::cli {

core::Status run_status(const CommandContext& context) {
    auto loaded = routing::settings::load_or_create_config(context.paths);
    if (!loaded) return core::fail(std::move(loaded.error()));
    const routing::AppConfig& cfg = loaded->config;

    print_line("VORN config: " + core::fs::display(loaded->paths.config_file));
    // An IPv6 host is bracketed, as in every URL.
    const std::string configured =
        "http://" + routing::url_host_literal(cfg.host) + ":" + std::to_string(cfg.port);
    // Whether this folder's gateway runs is what its lock records, once it proved it.
    auto running =
        context.runtime.block_on(commands::proved_folder_gateway(context.runtime, loaded->paths.config_dir));
    if (running) {
        print_line("listen: " + running->url());
        if (running->port != cfg.port) print_line("configured listen: " + configured);
        print_line("gateway: running " + running->url() + " (pid " + std::to_string(running->pid) + ", since " +
                   core::time::format_rfc3339(core::time::from_ms(running->started_ms), core::time::Fraction::None) +
                   ")");
    } else {
        print_line("listen: " + configured);
        core::http::Client client(context.runtime);
        const bool taken = context.runtime.block_on(
            gateway::health_check(client, routing::settings::client_host(cfg), cfg.port));
        print_line(taken ? "gateway: not running (port " + std::to_string(cfg.port) +
                               " answers, but not as this folder's gateway: another program holds it)"
                         : std::string("gateway: not running"));
    }
    // The background gateway of "gateway.pid" (a file naming a gone process is removed here).
    if (auto daemon = commands::gateway_daemon_pid(loaded->paths.config_dir))
        print_line("background gateway: pid " + std::to_string(*daemon) + " (vorn-cli serve started in the background)");
    print_line(std::string("failover: ") + (cfg.failover_enabled ? "true" : "false"));
    for (const routing::ProviderConfig& p : cfg.providers) {
        bool active = cfg.active_provider_id && *cfg.active_provider_id == p.id;
        print_line(std::string(active ? "*" : "-") + " [" + p.provider + "] " + p.model_name + " -> " + p.base_url +
                   " (" + core::text::mask_api_key(p.api_key) + ")");
    }
    return core::ok();
}

}  // namespace vorn::cli
