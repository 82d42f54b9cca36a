// `env`: the clients' environment from the console — report, install, repair and remove the
// takeover of Claude Code and Codex, print the variables for a shell, list and apply takeover
// profiles. The work is the takeover's; this orders it and prints the results.
//
// The takeover list of `config.toml` follows what is done here (install adds "claude-code";
// uninstall empties it, as the page's and the tray's "all" do, each saved before the variables
// change; apply adds the profile id before the client's files change and takes it out again when
// the apply fails), so that later repairs and port changes act on it. Install and apply are the
// takeover's own steps (record_and_install_clients, record_and_apply_profile), run on an
// application runtime of the folder once this command made sure of its gateway.
// Each change is applied to the file as it is then (edit_config, update_settings): a running
// gateway or web interface that saved meanwhile keeps its change, and they take in this one.

#include <optional>
#include <string>
#include <variant>

#include "cli/app_runtime.hpp"
#include "cli/commands.hpp"
#include "cli/console.hpp"
#include "commands/gateway_lifecycle.hpp"
#include "commands/runtime.hpp"
#include "core/fs/files.hpp"
#include "core/runtime.hpp"
#include "core/text/shell_quote.hpp"
#include "routing/settings/address.hpp"
#include "routing/settings/config_file.hpp"
#include "routing/settings/config_update.hpp"
#include "routing/settings/takeover_ids.hpp"
#include "takeover/apply.hpp"
#include "takeover/codex/codex_config.hpp"
#include "takeover/commands.hpp"
#include "takeover/legacy.hpp"
#include "takeover/profile_list.hpp"
#include "routing/clients/views.hpp"

namespace vorn::cli {

namespace {

std::string yes_no(bool b) { return b ? "true" : "false"; }

std::string joined(const std::vector<std::string>& items, std::string_view separator) {
    std::string out;
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i) out += separator;
        out += items[i];
    }
    return out;
}

void print_client(const routing::ClientEnvStatus& client) {
    print_line(client.client + " configured=" + yes_no(client.configured));
    for (const auto& [name, value] : client.variables) print_line("  " + name + "=" + value);
    if (!client.issues.empty()) print_line("  issues=" + joined(client.issues, " | "));
    if (!client.missing.empty()) print_line("  missing=" + joined(client.missing, ","));
}

void print_env_status(const routing::ClientsEnvReport& report) {
    print_line("listen_url=" + report.listen_url);
    print_client(report.claude);
    print_client(report.codex);
}

void print_launch_scripts(const core::os::ConfigPaths& paths) {
    print_line("launch_scripts=" + core::fs::display(paths.config_dir));
}

// The five variables as shell commands, for `eval "$(vorn-cli env print)"`.
void print_snippet(const routing::AppConfig& cfg) {
    const std::string url = routing::settings::client_base_url(cfg);
    const std::string key = routing::effective_client_key(cfg);
    auto line = [](std::string_view name, std::string_view value) {
        print_line("export " + std::string(name) + "=" + core::text::shell_single_quote(value));
    };
    line("ANTHROPIC_BASE_URL", url);
    line("ANTHROPIC_AUTH_TOKEN", key);
    line("OPENAI_BASE_URL", url + "/v1");
    line("OPENAI_API_BASE", url + "/v1");
    line("OPENAI_API_KEY", key);
}

}  // namespace

core::Status run_env(const command::Env& options, const CommandContext& context) {
    auto loaded = routing::settings::load_or_create_config(context.paths);
    if (!loaded) return core::fail(std::move(loaded.error()));
    routing::AppConfig& cfg = loaded->config;
    const core::os::ConfigPaths& paths = loaded->paths;
    const std::filesystem::path& dir = paths.config_dir;

    // Install, repair and apply act for a gateway: one answers first (or, when asked, the
    // background one is started), the command line's way.
    const std::optional<bool> needs_gateway = std::visit(
        [](const auto& action) -> std::optional<bool> {
            using A = std::decay_t<decltype(action)>;
            if constexpr (std::is_same_v<A, env_action::Install> || std::is_same_v<A, env_action::Repair> ||
                          std::is_same_v<A, env_action::Apply>)
                return action.start_gateway;
            else
                return std::nullopt;
        },
        options.action);
    // The clients are written for the address the gateway answers on (a fallback port, a
    // `--port 0` one), not the stored port.
    std::optional<commands::GatewayRecord> gateway;
    if (needs_gateway) {
        auto running = context.runtime.block_on(commands::ensure_background_gateway(context.runtime, dir, cfg, *needs_gateway));
        if (!running) return core::fail(std::move(running.error()));
        gateway = running->record;
        if (running->started_now)
            notice_line("info: 已在后台启动网关 vorn-cli serve（进程 " + std::to_string(running->record.pid) + "）：" +
                        running->record.url() + "；它在本命令结束后继续运行（env uninstall 不会停止它），需要时用 kill " +
                        std::to_string(running->record.pid) + " 停止");
    }
    // The report and the shell snippet show where a running gateway of this folder answers.
    const bool shows_address = std::holds_alternative<env_action::Status>(options.action) ||
                               std::holds_alternative<env_action::Print>(options.action);
    if (shows_address)
        gateway = context.runtime.block_on(commands::proved_folder_gateway(context.runtime, dir));
    const auto live = [&](const routing::AppConfig& c) {
        routing::AppConfig out = c;
        if (gateway) {
            out.port = gateway->port;
            if (routing::settings::client_host(out) != gateway->host) out.host = gateway->host;
        }
        return out;
    };

    return std::visit(
        [&](const auto& action) -> core::Status {
            using A = std::decay_t<decltype(action)>;
            if constexpr (std::is_same_v<A, env_action::Status>) {
                print_env_status(takeover::clients_env_report(live(cfg)));
            } else if constexpr (std::is_same_v<A, env_action::Install>) {
                auto installed = with_app_runtime(context, [&](commands::AppRuntime& app) {
                    return context.runtime.block_on(takeover::record_and_install_clients(app, "claude"));
                });
                if (!installed) return core::fail(std::move(installed.error()));
                print_env_status(installed->report);
                print_launch_scripts(paths);
            } else if constexpr (std::is_same_v<A, env_action::Repair>) {
                if (auto written = takeover::write_launcher_scripts(dir, live(cfg)); !written) return written;
                print_env_status(takeover::reapply_takeovers(dir, live(cfg)));
                print_launch_scripts(paths);
            } else if constexpr (std::is_same_v<A, env_action::Uninstall>) {
                // Every takeover, as the page's and the tray's "all": the list emptied and saved,
                // then each that was in force given back as far as it goes.
                routing::AppConfig in_force;
                auto saved = routing::settings::edit_config(paths, [&](routing::AppConfig& c) {
                    in_force = c;
                    takeover::forget_all_takeovers(c);
                });
                if (!saved) return core::fail(std::move(saved.error()));
                cfg = std::move(*saved);
                const auto failures = takeover::release_all_takeovers(dir, in_force);
                print_env_status(takeover::clients_env_report(cfg));
                if (auto kept = takeover::codex::kept_codex_backups())
                    print_line("codex_backups=" + core::fs::display(*kept));
                for (const auto& failure : failures) print_line("warning=" + failure);
            } else if constexpr (std::is_same_v<A, env_action::Print>) {
                print_snippet(live(cfg));
            } else if constexpr (std::is_same_v<A, env_action::Profiles>) {
                for (const auto& p : takeover::takeover_status_list(dir, cfg))
                    print_line(p.id + " [" + p.protocol + "] " + p.name + " configured=" + yes_no(p.configured) +
                               " settings=" + yes_no(p.settings_detected) + " skills=" + yes_no(p.skills_detected));
            } else {
                bool recorded = false;
                auto applied = with_app_runtime(context, [&](commands::AppRuntime& app) {
                    auto status = context.runtime.block_on(takeover::record_and_apply_profile(app, action.profile));
                    if (status) recorded = takeover::takeover_id_active(app.config_copy(), status->id);
                    return status;
                });
                if (!applied) return core::fail(std::move(applied.error()));
                print_line("applied profile=" + applied->name + " configured=" + yes_no(recorded));
            }
            return core::ok();
        },
        options.action);
}

}  // namespace vorn::cli
