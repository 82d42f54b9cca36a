#pragma once
// The inbound side of the messages format: `POST /v1/messages` (after the router's access
// check) answered at once with status 200 and a body that the messages path fills, and
// `POST /v1/messages/count_tokens` answered locally from the request estimate.

#include <boost/asio/awaitable.hpp>

#include "gateway/server/proxy_options.hpp"
#include "gateway/server/state_fwd.hpp"

namespace vorn::core::http {
struct Request;
struct Response;
}  // namespace vorn::core::http

namespace vorn::gateway {

struct ProxyRoutes;

// The handler of `/v1/messages`.
asio::awaitable<core::http::Response> handle_messages(GatewayState state, core::http::Request& request,
                                                     ProxyTiming timing = {});

inline constexpr std::string_view messages_body_unreadable = "请求体读取失败";

// The answer to a messages request whose body could not be read for a reason other than its
// size (a broken chunked encoding, the body deadline, a read error): ERROR "读取 Anthropic 请求体失败"
// and 400 in the Anthropic error shape. The request never became active and is not recorded in
// the traffic statistics. `head` is the request without its body.
core::http::Response messages_body_failure(const GatewayState& state, const core::http::Request& head,
                                           std::string_view error);

// Fills the messages and count_tokens handlers of the route set (with the state's timing).
void register_messages_routes(ProxyRoutes& routes, GatewayState state);

}  // namespace vorn::gateway
