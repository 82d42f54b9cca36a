// `serve`: the gateway in the foreground until Ctrl+C or SIGTERM.

#include "cli/commands.hpp"
#include "cli/console.hpp"
#include "cli/lan_guard.hpp"
#include "cli/signals.hpp"
#include "core/process/limits.hpp"
#include "commands/runtime.hpp"
#include "core/runtime.hpp"
#include "core/text/text.hpp"
#include "gateway/server/state.hpp"
#include "takeover/hooks.hpp"

namespace vorn::cli {

core::Status run_serve(const command::Serve& options, const CommandContext& context) {
    // Each stream holds a client and an upstream socket: make room for a thousand of them.
    (void)core::process::raise_open_file_limit();
    // The web interface is not part of this build: refuse before anything is loaded.
    if (options.webui) return core::fail(not_available("serve --webui (the web interface)"));

    // The command runtime builds the gateway (stores, proxy paths, usage persistence).
    commands::RuntimeOptions runtime_options;
    runtime_options.hooks = takeover::runtime_hooks();
    auto made = commands::init_app_runtime_at(context.runtime, context.paths, std::move(runtime_options));
    if (!made) return core::fail(std::move(made.error()));
    commands::AppRuntime app = std::move(*made);

    // An empty host is no address to listen on: refused as the listener refuses any other, before
    // it could be saved and shown as the gateway's address.
    if (options.host && core::text::trim(*options.host).empty()) {
        const std::uint16_t port = options.port.value_or(app.config_copy().port);
        return core::fail(core::Error("监听地址无效 :" + std::to_string(port) + " — invalid socket address syntax"));
    }

    LanGuard guard = app.config->update([&](routing::AppConfig& cfg) { return apply_serve_overrides(cfg, options); });
    if (guard.generated) {
        if (auto saved = context.runtime.block_on(commands::save_app_config(app)); !saved) return saved;
    }
    // The notices come first: a key saved above is shown even when a later step fails.
    for (const std::string& line : lan_notice_lines(guard)) notice_line(line);
    if (guard.exposed) {
        // The built-in key is no key for other machines: the primary client key follows the
        // gateway key when it still holds it.
        routing::ClientKeysFile keys = gateway::client_keys_snapshot(app.gateway);
        if (rekey_builtin_primary(keys.keys, app.config_copy().gateway_client_api_key)) {
            auto stored = context.runtime.block_on(gateway::store_client_keys(app.gateway, std::move(keys)));
            if (!stored) return stored;
        }
    }

    if (auto applied = context.runtime.block_on(commands::save_app_config(app)); !applied) return applied;

    // From here on an interrupt is noted instead of ending the process.
    auto interrupt = InterruptWait::install();
    if (!interrupt) return core::fail(std::move(interrupt.error()));

    auto url = context.runtime.block_on(commands::start_embedded_gateway(app));
    if (!url) return core::fail(std::move(url.error()));
    print_line("VORN gateway listening on " + *url);

    (*interrupt)->wait();

    context.runtime.block_on(commands::stop_embedded_gateway(app));
    commands::shutdown_app_runtime(app);
    return core::ok();
}

}  // namespace vorn::cli
