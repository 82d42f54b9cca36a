#include <string>

#include "cli/commands.hpp"
#include "cli/console.hpp"
#include "core/fs/files.hpp"
#include "core/text/text.hpp"
#include "routing/settings/address.hpp"
#include "routing/settings/config_file.hpp"

namespace vorn::cli {

core::Status run_status(const CommandContext& context) {
    auto loaded = routing::settings::load_or_create_config(context.paths);
    if (!loaded) return core::fail(std::move(loaded.error()));
    const routing::AppConfig& cfg = loaded->config;

    print_line("VORN config: " + core::fs::display(loaded->paths.config_file));
    // An IPv6 host is bracketed, as in every URL.
    print_line("listen: http://" + routing::settings::url_host_literal(cfg.host) + ":" + std::to_string(cfg.port));
    print_line(std::string("failover: ") + (cfg.failover_enabled ? "true" : "false"));
    for (const routing::ProviderConfig& p : cfg.providers) {
        bool active = cfg.active_provider_id && *cfg.active_provider_id == p.id;
        print_line(std::string(active ? "*" : "-") + " [" + p.provider + "] " + p.model_name + " -> " + p.base_url +
                   " (" + core::text::mask_api_key(p.api_key) + ")");
    }
    return core::ok();
}

}  // namespace vorn::cli
