// `serve`: the gateway in the foreground until Ctrl+C or SIGTERM.

#include "cli/commands.hpp"
#include "cli/console.hpp"
#include "cli/lan_guard.hpp"
#include "cli/signals.hpp"
#include "core/process/limits.hpp"
#include "core/runtime.hpp"
#include "gateway/messages_handler.hpp"
#include "gateway/notify.hpp"
#include "gateway/openai_handler.hpp"
#include "gateway/server.hpp"
#include "gateway/usage_persistence.hpp"
#include "gateway/state.hpp"
#include "routing/settings/config_file.hpp"

namespace vorn::cli {

namespace {

// The proxy paths and the notify route hand their handlers to the gateway's router, before
// the first start.
void install_proxy_paths(const gateway::GatewayState& state) {
    gateway::ProxyRoutes routes;
    gateway::register_openai_routes(routes, state);
    gateway::register_messages_routes(routes, state);
    routes.notify = gateway::notify_handler(state);
    gateway::set_proxy_routes(std::move(routes));
}

// Stores a changed configuration and hands the stored form to the gateway.
core::Status save_and_apply_config(const routing::settings::ConfigPaths& paths, const gateway::GatewayState& state,
                                   const routing::AppConfig& cfg) {
    routing::AppConfig stored = cfg;
    routing::settings::normalize_config(stored);
    if (auto saved = routing::settings::save_config(paths, stored); !saved) return saved;
    gateway::apply_settings(state, std::move(stored));
    return core::ok();
}


}  // namespace

core::Status run_serve(const command::Serve& options, const CommandContext& context) {
    // Each stream holds a client and an upstream socket: make room for a thousand of them.
    (void)core::process::raise_open_file_limit();
    // The web interface is not part of this build: refuse before anything is loaded.
    if (options.webui) return core::fail(not_available("serve --webui (the web interface)"));

    auto loaded = routing::settings::load_or_create_config(context.paths);
    if (!loaded) return core::fail(std::move(loaded.error()));
    const routing::settings::ConfigPaths& paths = loaded->paths;
    routing::AppConfig cfg = std::move(loaded->config);

    gateway::GatewayOptions gateway_options;
    gateway_options.config_dir = paths.config_dir;
    gateway_options.config_path = paths.config_file;
    gateway_options.settings = cfg;
    gateway::GatewayState state = gateway::GatewayState::create(context.runtime, std::move(gateway_options));

    LanGuard guard = apply_serve_overrides(cfg, options);
    if (guard.generated) {
        if (auto saved = routing::settings::save_config(paths, cfg); !saved) return saved;
    }
    // The notices come first: a key saved above is shown even when a later step fails.
    for (const std::string& line : lan_notice_lines(guard)) notice_line(line);
    if (guard.exposed) {
        // The built-in key is no key for other machines: the primary client key follows the
        // gateway key when it still holds it.
        routing::ClientKeysFile keys = gateway::client_keys_snapshot(state);
        if (rekey_builtin_primary(keys.keys, cfg.gateway_client_api_key)) {
            auto stored = context.runtime.block_on(gateway::store_client_keys(state, std::move(keys)));
            if (!stored) return stored;
        }
    }

    if (auto applied = save_and_apply_config(paths, state, cfg); !applied) return applied;

    // From here on an interrupt is noted instead of ending the process.
    auto interrupt = InterruptWait::install();
    if (!interrupt) return core::fail(std::move(interrupt.error()));

    install_proxy_paths(state);
    auto url = context.runtime.block_on(gateway::start_gateway_server(state));
    if (!url) return core::fail(std::move(url.error()));
    auto persistence = gateway::start_usage_persistence(state);
    print_line("VORN gateway listening on " + *url);

    (*interrupt)->wait();

    persistence->stop_and_wait();
    context.runtime.block_on(gateway::stop_gateway_server(state));
    gateway::set_proxy_routes({});
    return core::ok();
}

}  // namespace vorn::cli
