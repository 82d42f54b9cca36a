// `serve`: the gateway in the foreground until Ctrl+C or SIGTERM, with `--webui` the web
// interface beside it.

#include <chrono>
#include <optional>
#include <string>

#include "cli/commands.hpp"
#include "cli/console.hpp"
#include "cli/lan_guard.hpp"
#include "cli/signals.hpp"
#include "core/process/limits.hpp"
#include "core/process/run.hpp"
#include "commands/runtime.hpp"
#include "core/runtime.hpp"
#include "core/text/text.hpp"
#include "gateway/server/lan_addresses.hpp"
#include "gateway/server/state.hpp"
#include "takeover/hooks.hpp"
#include "webui/server.hpp"

namespace vorn::cli {

namespace {

bool loopback_address(std::string_view address) { return address.starts_with("127.") || address == "::1"; }

// Where the web interface answers, for the console.
void print_web_ui_lines(const webui::WebUiServer& web) {
    const std::string port = std::to_string(web.port());
    print_line("VORN WebUI listening on http://" + web.bound());
    if (!loopback_address(web.address()))
        for (const std::string& address : gateway::list_lan_addresses()) print_line("  LAN: http://" + address + ":" + port);
    print_line("  本机: http://127.0.0.1:" + port);
    print_line("  登录密码：gateway_client_api_key（见配置文件）");
}

}  // namespace

core::Status run_serve(const command::Serve& options, const CommandContext& context) {
    // Each stream holds a client and an upstream socket: make room for a thousand of them.
    (void)core::process::raise_open_file_limit();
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

    // The web interface lives as long as this run: `webui_enabled` and `webui_port` stay.
    std::optional<webui::WebUiServer> web;
    if (options.webui) {
        const std::uint16_t port = options.webui_port.value_or(app.config_copy().webui_port);
        auto started = context.runtime.block_on(webui::start_web_ui(app, port));
        if (!started) {
            // The gateway started: it is stopped before the error ends the process.
            context.runtime.block_on(commands::stop_embedded_gateway(app));
            commands::shutdown_app_runtime(app);
            return core::fail(std::move(started.error()));
        }
        web.emplace(std::move(*started));
        print_web_ui_lines(*web);
    }

    (*interrupt)->wait();
    // A store job's git (the web interface's) would hold the shutdown for minutes.
    core::process::end_running_programs();

    // The web interface first: its commands may still reach the gateway while it drains.
    if (web) {
        web->stop();
        web->wait_for(std::chrono::seconds(2));
        web.reset();
    }
    context.runtime.block_on(commands::stop_embedded_gateway(app));
    commands::shutdown_app_runtime(app);
    return core::ok();
}

}  // namespace vorn::cli
