#include "gateway/services/health_probe.hpp"

#include "core/crypto/crypto.hpp"
#include "core/http/client.hpp"
#include "core/runtime.hpp"
#include "routing/records/list_ops.hpp"
#include "routing/settings/address.hpp"

namespace vorn::gateway {

std::string probe_host(const routing::AppConfig& settings) { return routing::settings::client_host(settings); }

std::string health_url(std::string_view host, std::uint16_t port) {
    return "http://" + routing::url_host_literal(host) + ":" + std::to_string(port) + "/health";
}

asio::awaitable<bool> health_check(core::http::Client& client, std::string host, std::uint16_t port) {
    core::http::ClientRequest req;
    req.url = health_url(host, port);
    req.timeouts.connect = probe_connect_limit;
    req.timeouts.head = probe_total_limit;
    req.timeouts.total = probe_total_limit;
    auto answer = co_await client.send(std::move(req));
    co_return answer && answer->status() >= 200 && answer->status() <= 299;
}

asio::awaitable<bool> proved_health_check(core::http::Client& client, std::string host, std::uint16_t port,
                                          std::string token) {
    if (token.empty()) co_return false;
    const std::string nonce = core::crypto::random_hex(32);
    core::http::ClientRequest req;
    req.url = health_url(host, port);
    req.headers.add(proof_request_header, nonce);
    req.timeouts.connect = probe_connect_limit;
    req.timeouts.head = probe_total_limit;
    req.timeouts.total = probe_total_limit;
    auto answer = co_await client.send(std::move(req));
    if (!answer || answer->status() < 200 || answer->status() > 299) co_return false;
    auto proof = answer->headers().get(proof_answer_header);
    co_return proof && core::crypto::constant_time_equal(*proof, gateway_proof(token, nonce));
}

asio::awaitable<bool> wait_until_healthy(core::http::Client& client, std::string host, std::uint16_t port,
                                         std::uint32_t attempts, std::chrono::milliseconds pause) {
    for (std::uint32_t i = 0; i < attempts; ++i) {
        if (co_await health_check(client, host, port)) co_return true;
        co_await core::sleep_for(pause);
    }
    co_return false;
}

}  // namespace vorn::gateway
