#include "commands/gateway_commands.hpp"

#include <chrono>

#include "commands/gateway_lifecycle.hpp"
#include "commands/gateway_ops.hpp"
#include "commands/registry.hpp"
#include "core/http/client.hpp"
#include "core/http/explain.hpp"
#include "core/json/parse.hpp"
#include "core/log/log.hpp"
#include "core/text/text.hpp"
#include "gateway/server/server.hpp"
#include "gateway/server/state.hpp"
#include "gateway/services/health_probe.hpp"

namespace vorn::commands {

namespace {

constexpr std::size_t traffic_body_limit = 4u * 1024u * 1024u;

core::http::Timeouts limited(std::chrono::milliseconds total) {
    core::http::Timeouts t;
    t.connect = total;
    t.head = total;
    t.idle = total;
    t.total = total;
    return t;
}

void add_bearer(core::http::ClientRequest& req, std::string_view key) {
    std::string_view k = core::text::trim(key);
    if (!k.empty()) req.headers.add("Authorization", "Bearer " + std::string(k));
}

// The traffic of the answering gateway, when it sends a whole view.
asio::awaitable<std::optional<gateway::TrafficView>> fetch_traffic(AppRuntime rt, AppConfig live) {
    std::string base = gateway_base_url(live);
    while (!base.empty() && base.back() == '/') base.pop_back();
    core::http::ClientRequest req;
    req.url = base + "/v1/_vorn/traffic";
    req.timeouts = limited(rt.shared->commands.traffic_timeout);
    // With LAN access on the gateway wants its key from every peer.
    add_bearer(req, live.gateway_client_api_key);
    auto answer = co_await rt.gateway->upstream.http_client->fetch(std::move(req), traffic_body_limit);
    if (!answer || answer->status() < 200 || answer->status() > 299) co_return std::nullopt;
    auto view = core::record::read_json<gateway::TrafficView>(answer->body);
    if (!view) co_return std::nullopt;
    co_return std::move(*view);
}

}  // namespace

asio::awaitable<GatewayStatusView> gateway_status(AppRuntime rt) {
    const AppConfig configured = rt.config_copy();
    const AppConfig live = co_await effective_gateway_config(rt);
    const auto gateway_settings = gateway::current_settings(rt.gateway);
    const auto active = gateway::active_model(*gateway_settings);
    const auto last = rt.gateway->records.last_proxy.read();

    GatewayStatusView v;
    v.running = co_await probe_listen_address(rt, live);
    std::optional<gateway::TrafficView> fetched;
    if (v.running) fetched = co_await fetch_traffic(rt, live);
    v.traffic = fetched ? std::move(*fetched) : gateway::traffic_view(rt.gateway);

    v.listen_url = gateway_base_url(live);
    v.preferred_port = configured.port;
    v.listen_port = live.port;
    v.openai_base_url = v.listen_url + "/v1";
    v.anthropic_base_url = v.listen_url;
    v.gateway_client_api_key = live.gateway_client_api_key;
    v.gateway_client_api_key_masked = core::text::mask_api_key(live.gateway_client_api_key);
    v.allow_lan_access = live.allow_lan_access;
    if (active) {
        v.public_model_id = routing::public_model_id(*active);
        v.active_model = active->model_name;
        v.active_provider = active->name;
        v.active_provider_id = active->id;
    }
    if (last) {
        v.last_proxy_provider = last->provider_name;
        v.last_proxy_path = last->path;
        v.last_proxy_client = last->client;
        v.last_proxy_mode = last->mode;
        v.last_proxy_failover = last->failover;
        v.last_proxy_at = last->at;
        v.last_proxy_workspace_rules = last->workspace_rules;
    } else if (!v.traffic.recent_clients.empty()) {
        const auto& first = v.traffic.recent_clients.front();
        v.last_proxy_provider = first.provider_name;
        v.last_proxy_path = first.last_path;
        v.last_proxy_client = first.label;
        v.last_proxy_at = first.last_at;
    }
    v.config_dir = rt.config_dir.string();
    v.log_file = rt.log_file.string();
    v.anthropic_access_mode = live.anthropic_access_mode;
    co_return v;
}

asio::awaitable<LocalModelsFetchResult> fetch_local_models(AppRuntime rt) {
    const AppConfig live = co_await effective_gateway_config(rt);
    // The gateway key goes only to this folder's gateway.
    const bool ours = co_await probe_listen_address(rt, live);
    if (!ours) {
        const bool foreign = co_await foreign_listener(rt, gateway::probe_host(live), live.port);
        LocalModelsFetchResult refused;
        refused.error = foreign ? port_taken_text(live.port) : std::string(gateway_not_running_text);
        co_return refused;
    }
    core::http::ClientRequest req;
    req.url = "http://127.0.0.1:" + std::to_string(live.port) + "/v1/models";
    req.timeouts = limited(rt.shared->commands.model_list_timeout);
    add_bearer(req, live.gateway_client_api_key);
    const std::string url = req.url;

    LocalModelsFetchResult r;
    const auto start = std::chrono::steady_clock::now();
    auto elapsed = [&] {
        return static_cast<std::uint64_t>(
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
    };
    auto answer = co_await rt.gateway->upstream.http_client->fetch(std::move(req));
    if (!answer) {
        r.elapsed_ms = elapsed();
        r.error = core::http::explain_request_error(answer.error());
        co_return r;
    }
    r.elapsed_ms = elapsed();
    const int status = answer->status();
    r.status = static_cast<std::uint16_t>(status);
    if (status < 200 || status > 299) {
        core::log::warn(commands_log_target, "fetch_local_models http error",
                        {{"url", url}, {"status", static_cast<std::int64_t>(status)}});
        r.error = core::http::explain_upstream_status(static_cast<std::uint16_t>(status), answer->body);
        co_return r;
    }
    auto parsed = core::json::parse(answer->body);
    if (!parsed) {
        r.error = "响应不是合法 JSON：" + parsed.error().text();
        co_return r;
    }
    r.ok = true;
    if (const auto* data = parsed->find("data"); data && data->is_array()) {
        for (const auto& item : data->as_array()) {
            const auto* id = item.find("id");
            if (id && id->is_string()) r.model_ids.push_back(id->as_string());
        }
    }
    co_return r;
}

void register_gateway_commands(CommandRegistry& registry) {
    registry.add("start_gateway", [](CommandCall call) -> asio::awaitable<core::Result<std::string>> {
        co_return co_await start_gateway(call.runtime, window_lifecycle);
    }).web().desktop_own();
    // The answer names every gateway the stop ended (a terminal's `serve` included).
    registry.add("stop_gateway", [](CommandCall call) -> asio::awaitable<core::Result<std::string>> {
        auto report = co_await stop_gateway(call.runtime, window_lifecycle);
        co_return report.text();
    }).web().desktop_own();
    registry.add("get_status", [](CommandCall call) -> asio::awaitable<core::Result<GatewayStatusView>> {
        co_return co_await gateway_status(call.runtime);
    }).web().desktop_own();
    registry.add("fetch_local_models", [](CommandCall call) -> asio::awaitable<core::Result<LocalModelsFetchResult>> {
        co_return co_await fetch_local_models(call.runtime);
    }).web().desktop_own();
}

}  // namespace vorn::commands
