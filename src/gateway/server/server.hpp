#pragma once
// The gateway server: error bodies, the router, the listener with port fallback, start and stop.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/http/server.hpp"
#include "core/result.hpp"
#include "gateway/server/access.hpp"
#include "gateway/server/state_fwd.hpp"

namespace vorn::gateway {

namespace http = core::http;

// {"error":{"code":N,"message":…,"type":"vorn_gateway_error"}}
http::Response gateway_error_response(int status, std::string_view message);
// {"error":{"message":…,"type":"api_error"},"type":"error"}
http::Response anthropic_error_response(int status, std::string_view message);

// The peer as the access decision sees it.
PeerInfo peer_info(const http::Request& request);

// Logs and counts a denied request (the 401 and 403 answers of the inbound handlers).
void record_denied(const GatewayState& state, const core::http::Headers& headers, std::string_view path,
                   std::string_view reason);

// The handlers that the proxy paths plug into the router. Unset ones answer 503.
struct ProxyRoutes {
    http::Handler messages;      // POST /v1/messages (after its access check)
    // The answer of the messages routes to a body that could not be read (not for its size).
    http::BodyFailureAnswer messages_body_failure;
    http::Handler count_tokens;  // POST /v1/messages/count_tokens
    http::Handler openai;        // the catch-all (after its access check)
    http::Handler notify;        // POST /v1/_vorn/notify (behind the gateway-key layer)
};

// The proxy paths of this gateway (the OpenAI-compatible formats, messages, count_tokens,
// notify) over the instance's proxy options. Built for each server, so the routes belong to
// the server instance and every gateway that starts has them.
ProxyRoutes proxy_routes(const GatewayState& state);

// The router of one server: the information routes and the instance's proxy paths.
http::Router build_router(const GatewayState& state);

// A host the listener can bind: an IPv4 literal, or an IPv6 literal (bracketed or not).
bool listen_host_valid(std::string_view host);

// The bound server with its port, or the user-facing text of the failure.
struct Bound {
    std::shared_ptr<http::Server> server;
    std::uint16_t port = 0;
    std::string host;
};
std::expected<Bound, std::string> bind_with_fallback(const GatewayState& state, const AppConfig& settings);

// Starts the server when it is not running; returns the gateway's base URL.
asio::awaitable<core::Result<std::string>> start_gateway_server(GatewayState state);
// Closes the listener at once and waits for open connections (up to the grace period).
asio::awaitable<void> stop_gateway_server(GatewayState state);
bool gateway_server_running(const GatewayState& state);

}  // namespace vorn::gateway
