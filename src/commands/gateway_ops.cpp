#include "commands/gateway_ops.hpp"

#include <unistd.h>

#include <fmt/format.h>

#include <exception>

#include "core/http/explain.hpp"
#include "core/log/log.hpp"
#include "core/runtime.hpp"
#include "core/text/text.hpp"
#include "gateway/server/state.hpp"
#include "gateway/services/health_probe.hpp"
#include "gateway/server/server.hpp"
#include "routing/settings/address.hpp"

namespace vorn::commands {

namespace {

constexpr std::string_view port_search_failed_template =
    "启动网关失败：端口可能被占用或系统拒绝监听。请检查配置端口、关闭占用程序，或改用 {} 等端口后点击「修复接管」";

gateway::HealthCheck health_check_of(const AppRuntime& rt) {
    if (rt.shared->commands.health_check) return rt.shared->commands.health_check;
    auto client = rt.gateway->upstream.http_client;
    return [client](std::string host, std::uint16_t port) {
        return gateway::health_check(*client, std::move(host), port);
    };
}

}  // namespace

asio::awaitable<bool> gateway_health(AppRuntime rt, std::string host, std::uint16_t port) {
    gateway::HealthCheck check = health_check_of(rt);
    try {
        co_return co_await check(std::move(host), port);
    } catch (const std::exception&) {
        co_return false;
    }
}

asio::awaitable<bool> probe_listen_address(AppRuntime rt, AppConfig config) {
    std::string host = gateway::probe_host(config);
    co_return co_await gateway_health(rt, host, config.port);
}

asio::awaitable<bool> wait_for_gateway_health(AppRuntime rt, AppConfig config, std::uint32_t attempts,
                                              std::chrono::milliseconds pause) {
    std::string host = gateway::probe_host(config);
    for (std::uint32_t i = 0; i < attempts; ++i) {
        if (co_await gateway_health(rt, host, config.port)) co_return true;
        co_await core::sleep_for(pause);
    }
    co_return false;
}

asio::awaitable<std::optional<std::uint16_t>> wait_for_background_gateway(AppRuntime rt, AppConfig config) {
    const CommandOptions& options = rt.shared->commands;
    for (std::uint32_t round = 0; round < options.background_health_attempts; ++round) {
        if (round > 0) co_await core::sleep_for(options.background_health_pause);
        auto found = co_await probe_gateway_ports(rt, config);
        if (found) co_return found;
    }
    co_return std::nullopt;
}

std::string gateway_base_url(const AppConfig& config) { return routing::settings::client_base_url(config); }

asio::awaitable<core::Status> ensure_gateway_running(AppRuntime rt, bool auto_start) {
    const CommandOptions& options = rt.shared->commands;
    AppConfig live = co_await effective_gateway_config(rt);
    if (co_await probe_listen_address(rt, live)) co_return core::ok();
    if (!auto_start) co_return core::fail(std::string(gateway_not_running_text));

    if (!gateway_running(rt)) {
        auto started = co_await start_embedded_gateway(rt);
        // Another program runs this folder's gateway (it did not answer above): no second one.
        if (!started && gateway_folder_taken(started.error())) co_return core::fail(std::move(started.error()));
        if (!started)
            core::log::warn(commands_log_target, "embedded gateway start failed, trying detached serve",
                            {{"error", started.error().chain()}});
    }
    AppConfig after_start = co_await effective_gateway_config(rt);
    if (co_await wait_for_gateway_health(rt, after_start, options.health_attempts, options.health_pause)) {
        (void)co_await sync_takeover_port(rt);
        co_return core::ok();
    }

    auto launched = co_await hand_over_to_background_gateway(rt);
    if (!launched)
        core::log::warn(commands_log_target, "detached gateway spawn failed", {{"error", launched.error().chain()}});
    AppConfig configured = rt.config_copy();
    auto port = co_await wait_for_background_gateway(rt, configured);
    if (!port) co_return core::fail(fmt::format(fmt::runtime(port_search_failed_template), port_hint));
    co_return co_await sync_takeover_port(rt);
}

asio::awaitable<core::Result<std::string>> start_gateway(AppRuntime rt) {
    const CommandOptions& options = rt.shared->commands;
    AppConfig live = co_await effective_gateway_config(rt);
    if (co_await probe_listen_address(rt, live)) co_return gateway_base_url(live);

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

asio::awaitable<void> stop_gateway(AppRuntime rt) {
    co_await stop_embedded_gateway(rt);
    co_await stop_background_gateway(rt);
    const pid_t caller = rt.shared->commands.sweep_caller_pid.value_or(::getpid());
    co_await rt.runtime().run_blocking([&] { (void)stop_folder_gateways(rt.config_dir, caller, rt.shared->daemon); });
}

asio::awaitable<core::json::Value> clients_env_status(AppRuntime rt, AppConfig config) {
    const bool reachable = co_await probe_listen_address(rt, config);
    core::json::Value report = core::json::Value::object();
    auto hook = rt.shared->hooks.compute_clients_env;
    if (hook) {
        auto compute = [&]() -> core::Result<core::json::Value> { return hook(rt.config_dir, config); };
        std::optional<core::Result<core::json::Value>> computed;
        try {
            computed = co_await rt.runtime().run_blocking(compute);
        } catch (const std::exception& e) {
            // The task was lost: computed once more with the same arguments (still off the I/O
            // threads).
            core::log::warn(commands_log_target, "clients env task failed, computing again", {{"error", e.what()}});
        }
        if (!computed) {
            try {
                computed = co_await rt.runtime().run_blocking(compute);
            } catch (const std::exception& e) {
                core::log::warn(commands_log_target, "clients env task failed", {{"error", e.what()}});
            }
        }
        if (computed && *computed && (*computed)->is_object()) report = std::move(**computed);
    }
    report.set("gateway_reachable", core::json::Value(reachable));
    co_return report;
}

std::vector<routing::ProviderView> list_providers(const AppRuntime& rt) {
    return rt.config->with_read([](const AppConfig& cfg) {
        std::vector<routing::ProviderView> views;
        views.reserve(cfg.providers.size());
        for (const auto& p : cfg.providers) views.push_back(routing::provider_view(p));
        return views;
    });
}

std::optional<std::string> find_duplicate_client_key(const std::vector<routing::ClientKey>& keys,
                                                     std::string_view candidate, const AppRuntime& rt,
                                                     bool with_configured_key) {
    if (with_configured_key) {
        auto settings = gateway::current_settings(rt.gateway);
        std::string_view configured = core::text::trim(settings->gateway_client_api_key);
        if (!configured.empty() && configured == candidate) return core::text::mask_api_key(candidate);
    }
    for (const auto& k : keys)
        if (core::text::trim(k.key) == candidate) return core::text::mask_api_key(candidate);
    return std::nullopt;
}

}  // namespace vorn::commands
