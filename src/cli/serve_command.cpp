// `serve`: the gateway in the foreground until Ctrl+C or SIGTERM, with `--webui` the web
// interface beside it.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "app/all_commands.hpp"
#include "cli/commands.hpp"
#include "cli/console.hpp"
#include "cli/lan_guard.hpp"
#include "cli/signals.hpp"
#include "core/process/limits.hpp"
#include "core/process/run.hpp"
#include "commands/gateway_lifecycle.hpp"
#include "commands/runtime.hpp"
#include "core/runtime.hpp"
#include "core/text/text.hpp"
#include "gateway/server/lan_addresses.hpp"
#include "gateway/server/server.hpp"
#include "gateway/server/state_access.hpp"
#include "routing/records/list_ops.hpp"
#include "routing/settings/address.hpp"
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

// Where the gateway answers, for the console: the address it is bound to; with a bind on every
// interface, each LAN address and the loopback one after it.
std::vector<std::string> gateway_address_lines(const routing::AppConfig& planned, std::uint16_t port,
                                               const std::string& url) {
    const std::string host = routing::settings::listen_host(planned);
    if (routing::settings::is_loopback_host(host)) return {"VORN gateway listening on " + url};
    const std::string p = std::to_string(port);
    std::vector<std::string> lines{"VORN gateway listening on http://" + routing::url_host_literal(host) + ":" +
                                   p + (planned.allow_lan_access ? "（局域网访问已开启）" : "")};
    if (host == "0.0.0.0") {
        for (const std::string& address : gateway::list_lan_addresses()) lines.push_back("  LAN: http://" + address + ":" + p);
        lines.push_back("  本机: http://127.0.0.1:" + p);
    }
    return lines;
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

    // Everything that can be checked is checked on a copy first: a refused start saves nothing
    // (no host, no port, no generated key); the copy is saved only once the gateway listens.
    routing::AppConfig planned = app.config_copy();
    LanGuard guard = apply_serve_overrides(planned, options);
    {
        const std::string host = routing::settings::listen_host(planned);
        // An empty host would bind loopback but be shown and saved as no host.
        const bool empty_host = options.host && core::text::trim(*options.host).empty();
        if (empty_host || !gateway::listen_host_valid(host))
            return core::fail(core::Error("监听地址无效 " + (empty_host ? std::string() : host) + ":" +
                                          std::to_string(options.port.value_or(planned.port)) +
                                          " — invalid socket address syntax"));
    }

    // From here on an interrupt is noted instead of ending the process.
    auto interrupt = InterruptWait::install();
    if (!interrupt) return core::fail(std::move(interrupt.error()));

    // One gateway per configuration folder, taken before anything is saved; the gateway binds
    // with the planned settings first; they (host, port, LAN access, a generated key) are saved
    // only once it listens, so a start that cannot listen saves nothing. `--port 0` asks for any
    // free port, for this run only.
    const bool any_port = options.port == std::uint16_t{0};
    auto url = context.runtime.block_on(commands::start_gateway(
        app, commands::serve_lifecycle,
        commands::StartPlan{.planned = planned,
                            .port_for_this_run = any_port ? std::optional<std::uint16_t>(0) : std::nullopt}));
    if (!url) return core::fail(std::move(url.error()));
    // A step after the start fails: the gateway is stopped before the error ends the process.
    const auto stop_with = [&](core::Error error) -> core::Status {
        context.runtime.block_on(commands::stop_gateway(app, commands::serve_lifecycle));
        commands::shutdown_app_runtime(app);
        return core::fail(std::move(error));
    };
    // The notices follow the save: the key they show is in the file.
    for (const std::string& line : lan_notice_lines(guard)) notice_line(line);
    if (guard.exposed) {
        // The built-in key is no key for other machines: the primary client key follows the
        // gateway key when it still holds it.
        routing::ClientKeysFile keys = gateway::client_keys_snapshot(app.gateway);
        if (rekey_builtin_primary(keys.keys, planned.gateway_client_api_key)) {
            auto stored = context.runtime.block_on(gateway::store_client_keys(app.gateway, std::move(keys)));
            if (!stored) return stop_with(std::move(stored.error()));
        }
    }
    const std::uint16_t bound_port = gateway::current_settings(app.gateway)->port;
    if (any_port)
        notice_line("info: 端口 0 表示任意空闲端口：网关使用端口 " + std::to_string(bound_port) + "（仅本次运行，不写入配置）");
    else if (bound_port != planned.port)
        notice_line("info: 端口 " + std::to_string(planned.port) + " 已被占用，网关改用端口 " + std::to_string(bound_port));
    const std::vector<std::string> listening = gateway_address_lines(planned, bound_port, *url);
    for (const std::string& line : listening) print_line(line);

    // The web interface lives as long as this run: `webui_enabled` and `webui_port` stay.
    const commands::CommandRegistry registry = vorn::app::all_commands();
    std::optional<webui::WebUiServer> web;
    if (options.webui) {
        const std::uint16_t port = options.webui_port.value_or(app.config_copy().webui_port);
        webui::WebUiOptions web_options;
        web_options.commands = &registry;
        auto started = context.runtime.block_on(webui::start_web_ui(app, port, std::move(web_options)));
        if (!started) return stop_with(std::move(started.error()));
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
    context.runtime.block_on(commands::stop_gateway(app, commands::serve_lifecycle));
    commands::shutdown_app_runtime(app);
    return core::ok();
}

}  // namespace vorn::cli
