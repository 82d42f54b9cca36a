#include "commands/gateway_ops.hpp"

#include <exception>

#include "core/log/log.hpp"
#include "core/runtime.hpp"
#include "core/text/text.hpp"
#include "gateway/server/state.hpp"
#include "gateway/services/health_probe.hpp"
#include "gateway/server/server.hpp"
#include "routing/settings/address.hpp"
#include "routing/settings/provider_view.hpp"

namespace vorn::commands {

std::string port_taken_text(std::uint16_t port) {
    return "端口 " + std::to_string(port) + " 已被其他程序占用（它不是此配置目录的 VORN 网关，未向它发送网关密钥）";
}

asio::awaitable<AppConfig> at_live_address(AppRuntime rt, AppConfig copy) {
    const AppConfig live = co_await effective_gateway_config(rt);
    copy.port = live.port;
    copy.host = live.host;
    co_return copy;
}

asio::awaitable<bool> probe_listen_address(AppRuntime rt, AppConfig config) {
    std::string host = gateway::probe_host(config);
    co_return co_await gateway_health(rt, host, config.port);
}

std::string gateway_base_url(const AppConfig& config) { return routing::settings::client_base_url(config); }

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
