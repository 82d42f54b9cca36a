#include "commands/gateway_lifecycle.hpp"

#include <unistd.h>

#include <fmt/format.h>

#include "commands/gateway_ops.hpp"
#include "commands/runtime/gateway_steps.hpp"
#include "core/http/client.hpp"
#include "core/http/explain.hpp"
#include "core/log/log.hpp"
#include "core/runtime.hpp"
#include "gateway/server/state_access.hpp"
#include "gateway/services/health_probe.hpp"
#include "routing/settings/address.hpp"

namespace vorn::commands {

namespace {

constexpr std::string_view port_search_failed_template =
    "启动网关失败：端口可能被占用或系统拒绝监听。请检查配置端口、关闭占用程序，或改用 {} 等端口后点击「修复接管」";

// Up to `attempts` checks of the probe address of `config`, `pause` after each failed one.
asio::awaitable<bool> wait_for_gateway_health(AppRuntime rt, AppConfig config, std::uint32_t attempts,
                                              std::chrono::milliseconds pause) {
    std::string host = gateway::probe_host(config);
    for (std::uint32_t i = 0; i < attempts; ++i) {
        if (co_await gateway_health(rt, host, config.port)) co_return true;
        co_await core::sleep_for(pause);
    }
    co_return false;
}

// After a background gateway was launched: up to the configured number of rounds over every
// candidate port of `config` (all probed at once, a pause between rounds); the first port in
// candidate order that answers.
asio::awaitable<std::optional<std::uint16_t>> wait_for_background_gateway(AppRuntime rt, AppConfig config) {
    const CommandOptions& options = rt.shared->commands;
    for (std::uint32_t round = 0; round < options.background_health_attempts; ++round) {
        if (round > 0) co_await core::sleep_for(options.background_health_pause);
        auto found = co_await probe_gateway_ports(rt, config);
        if (found) co_return found;
    }
    co_return std::nullopt;
}

// The window's start: join an answering gateway, else start this process's server, wait for
// it, make the clients follow its port, and hand over to the background gateway when it does
// not answer. Errors are the texts the page shows.
asio::awaitable<core::Result<std::string>> start_waiting_with_fallback(AppRuntime rt, const LifecyclePolicy& policy) {
    const CommandOptions& options = rt.shared->commands;
    {
        AppConfig live = co_await effective_gateway_config(rt);
        if (co_await probe_listen_address(rt, live)) co_return gateway_base_url(live);
        // Another program answers there: it is not joined; the start takes a fallback port.
        const bool foreign = co_await foreign_listener(rt, gateway::probe_host(live), live.port);
        if (foreign)
            core::log::warn(commands_log_target, "gateway port taken by another program",
                            {{"front_end", std::string(policy.front_end)}, {"notice", port_taken_text(live.port)}});
    }

    auto started = co_await start_embedded_gateway(rt);
    if (!started && gateway_folder_taken(started.error())) co_return core::fail(started.error().message);
    if (!started) co_return core::fail(core::http::explain_gateway_start_error(started.error().message));
    if (auto synced = co_await sync_takeover_port(rt); !synced) co_return core::fail(synced.error().message);

    AppConfig bound = co_await effective_gateway_config(rt);
    if (co_await wait_for_gateway_health(rt, bound, options.health_attempts, options.health_pause)) {
        if (auto synced = co_await sync_takeover_port(rt); !synced) co_return core::fail(synced.error().message);
        co_return gateway_base_url(bound);
    }

    // The server of this process does not answer: the background program serves instead.
    if (auto launched = co_await hand_over_to_background_gateway(rt); !launched)
        co_return core::fail(launched.error().message);
    AppConfig configured = rt.config_copy();
    auto port = co_await wait_for_background_gateway(rt, configured);
    if (!port) co_return core::fail(std::string(health_check_failed_text));
    if (auto synced = co_await sync_takeover_port(rt); !synced) co_return core::fail(synced.error().message);
    AppConfig answer = rt.config_copy();
    answer.port = *port;
    co_return gateway_base_url(answer);
}

// The refusal of a form the caller does not run.
std::string form_refused(const LifecyclePolicy& policy, std::string_view what) {
    return "the " + std::string(policy.front_end) + " front end " + std::string(what);
}

}  // namespace

asio::awaitable<core::Result<std::string>> start_gateway(AppRuntime rt, const LifecyclePolicy& policy,
                                                          StartPlan plan) {
    rt.shared->stopped_by_user.store(false);
    if (std::holds_alternative<BackgroundOnly>(policy.start))
        co_return core::fail(form_refused(policy, "starts no gateway in process"));
    if (std::holds_alternative<JoinOrStart>(policy.start)) co_return co_await start_waiting_with_fallback(rt, policy);
    if (std::holds_alternative<FolderFirst>(policy.start)) {
        if (auto held = co_await rt.runtime().run_blocking([&] { return hold_gateway_folder(rt); }); !held)
            co_return core::fail(std::move(held.error()));
    }
    if (plan.planned)
        co_return co_await start_embedded_gateway_with(rt, std::move(*plan.planned), plan.port_for_this_run);
    co_return co_await start_embedded_gateway(rt);
}

asio::awaitable<core::Status> ensure_gateway_running(AppRuntime rt, bool auto_start, const LifecyclePolicy& policy) {
    if (!std::holds_alternative<JoinOrStart>(policy.start))
        co_return core::fail(form_refused(policy, "does not make sure a gateway answers this way"));
    const CommandOptions& options = rt.shared->commands;
    AppConfig live = co_await effective_gateway_config(rt);
    if (co_await probe_listen_address(rt, live)) co_return core::ok();
    if (!auto_start) {
        // A program that answers there is not joined, and the user is told it holds the port.
        const bool foreign = co_await foreign_listener(rt, gateway::probe_host(live), live.port);
        if (foreign) co_return core::fail(std::string(gateway_not_running_text) + "（" + port_taken_text(live.port) + "）");
        co_return core::fail(std::string(gateway_not_running_text));
    }
    rt.shared->stopped_by_user.store(false);

    if (!gateway_running(rt)) {
        auto started = co_await start_embedded_gateway(rt);
        // Another program runs this folder's gateway (it did not answer above): no second one.
        if (!started && gateway_folder_taken(started.error())) co_return core::fail(std::move(started.error()));
        if (!started)
            core::log::warn(commands_log_target, "embedded gateway start failed, trying detached serve",
                            {{"front_end", std::string(policy.front_end)}, {"error", started.error().chain()}});
    }
    AppConfig after_start = co_await effective_gateway_config(rt);
    if (co_await wait_for_gateway_health(rt, after_start, options.health_attempts, options.health_pause)) {
        (void)co_await sync_takeover_port(rt);
        co_return core::ok();
    }

    auto launched = co_await hand_over_to_background_gateway(rt);
    if (!launched)
        core::log::warn(commands_log_target, "detached gateway spawn failed",
                        {{"front_end", std::string(policy.front_end)}, {"error", launched.error().chain()}});
    AppConfig configured = rt.config_copy();
    auto port = co_await wait_for_background_gateway(rt, configured);
    if (!port) co_return core::fail(fmt::format(fmt::runtime(port_search_failed_template), port_hint));
    co_return co_await sync_takeover_port(rt);
}

asio::awaitable<std::optional<GatewayRecord>> proved_folder_gateway(core::Runtime& runtime,
                                                                    const std::filesystem::path& config_dir) {
    auto record = co_await runtime.run_blocking([&] { return read_gateway_record(config_dir); });
    if (!record || record->port == 0) co_return std::nullopt;
    core::http::Client client(runtime);
    if (!co_await gateway::proved_health_check(client, record->host, record->port, record->token)) co_return std::nullopt;
    co_return record;
}

asio::awaitable<core::Result<FolderGateway>> ensure_background_gateway(core::Runtime& runtime,
                                                                       const std::filesystem::path& config_dir,
                                                                       const AppConfig& config, bool start,
                                                                       const DaemonOptions& daemon) {
    const BackgroundOnly& form = std::get<BackgroundOnly>(env_lifecycle.start);
    if (auto found = co_await proved_folder_gateway(runtime, config_dir)) co_return FolderGateway{*found, false};
    if (!start) {
        core::http::Client client(runtime);
        if (co_await gateway::health_check(client, routing::settings::client_host(config), config.port))
            co_return core::fail(port_taken_text(config.port) + "；" + std::string(env_gateway_not_running_text));
        co_return core::fail(std::string(env_gateway_not_running_text));
    }
    // Nothing starts while the process named in "gateway.pid" is alive; the checks run all the
    // same. The started gateway takes a fallback port when the stored one is taken.
    if (auto started = co_await runtime.run_blocking([&] { return start_gateway_daemon(config_dir, daemon); });
        !started)
        co_return core::fail(std::move(started.error()));
    for (std::uint32_t i = 0; i < form.checks; ++i) {
        co_await core::sleep_for(form.pause);
        if (auto found = co_await proved_folder_gateway(runtime, config_dir)) co_return FolderGateway{*found, true};
    }
    co_return core::fail(std::string(env_gateway_still_down_text));
}

asio::awaitable<void> autostart_gateway(AppRuntime rt, const LifecyclePolicy& policy) {
    if (!std::holds_alternative<JoinOrStart>(policy.start)) {
        core::log::warn(commands_log_target, "gateway autostart: this front end does not start the gateway at launch",
                        {{"front_end", std::string(policy.front_end)}});
        co_return;
    }
    if (gateway_running(rt)) co_return;
    // Probed on the live port: an in-process gateway on a fallback port is not joined by a
    // second one in the background.
    AppConfig live = co_await effective_gateway_config(rt);
    if (co_await probe_listen_address(rt, live)) co_return;
    if (auto started = co_await start_embedded_gateway(rt); !started) {
        core::log::warn(commands_log_target, "gateway autostart embedded failed", {{"error", started.error().message}});
        // Another program runs this folder's gateway: it is not joined by a second one.
        if (gateway_folder_taken(started.error())) co_return;
    }
    live = co_await effective_gateway_config(rt);
    // A server of this process that just started is given the window's checks before it is
    // taken for one that does not answer (one missed probe must not end a working server).
    bool answering = false;
    if (gateway_running(rt))
        answering = co_await wait_for_gateway_health(rt, live, rt.shared->commands.health_attempts,
                                                     rt.shared->commands.health_pause);
    else
        answering = co_await probe_listen_address(rt, live);
    if (!answering) {
        if (auto launched = co_await hand_over_to_background_gateway(rt); !launched)
            core::log::warn(commands_log_target, "gateway autostart detached failed",
                            {{"error", launched.error().message}});
    }
    live = co_await effective_gateway_config(rt);
    if (!co_await wait_for_gateway_health(rt, live, 8, rt.shared->commands.health_pause))
        core::log::warn(commands_log_target, "gateway autostart: health check still failing after retries");
}

asio::awaitable<core::Status> restart_gateway(AppRuntime rt, AppConfig copy) {
    if (!gateway_running(rt)) co_return core::ok();
    co_await stop_embedded_gateway(rt);
    co_await core::sleep_for(rt.shared->commands.restart_pause);
    co_await rt.runtime().run_blocking([&] { gateway::apply_settings(rt.gateway, copy); });
    auto started = co_await start_embedded_gateway(rt);
    if (!started) {
        core::log::warn(commands_log_target, "restart gateway after bind settings change failed",
                        {{"error", started.error().chain()}});
        co_return core::fail(core::http::explain_gateway_start_error(started.error().message));
    }
    (void)co_await sync_takeover_port(rt);
    co_return core::ok();
}

std::string StopReport::text() const {
    std::vector<std::string> parts;
    if (embedded) parts.push_back("本程序内的网关（" + *embedded + "）");
    if (background) parts.push_back(fmt::format("后台网关（进程 {}）", *background));
    for (pid_t pid : others) parts.push_back(fmt::format("此配置目录的 vorn-cli serve（进程 {}，例如终端中运行的）", pid));
    if (parts.empty()) return "没有正在运行的网关";
    std::string out = "已停止：";
    for (std::size_t i = 0; i < parts.size(); ++i) out += (i ? "、" : "") + parts[i];
    return out;
}

asio::awaitable<StopReport> stop_gateway(AppRuntime rt, const LifecyclePolicy& policy) {
    StopReport report;
    if (policy.stop == StopReach::Nothing) co_return report;
    rt.shared->stopped_by_user.store(true);
    if (gateway_running(rt)) report.embedded = gateway_base_url(co_await effective_gateway_config(rt));
    co_await stop_embedded_gateway(rt);
    if (policy.stop != StopReach::Everything) co_return report;
    report.background = co_await rt.runtime().run_blocking(
        [&] { return gateway_daemon_pid(rt.config_dir, rt.shared->daemon); });
    co_await stop_background_gateway(rt);
    const pid_t caller = rt.shared->commands.sweep_caller_pid.value_or(::getpid());
    report.others = co_await rt.runtime().run_blocking(
        [&] { return stop_folder_gateways(rt.config_dir, caller, rt.shared->daemon); });
    co_return report;
}

}  // namespace vorn::commands
