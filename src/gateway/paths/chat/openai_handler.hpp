#pragma once
// The OpenAI-compatible inbound handler: the router's catch-all after its access check. It
// identifies the client, logs the request, applies the workspace rules, chooses between the
// Responses path (`v1/responses` and `v1/responses/…`) and the chat-completions path (every
// other path, whatever the method), and answers at once with status 200 and a keep-alive body
// that carries the chosen path's answer when it exists.

#include <boost/asio/awaitable.hpp>

#include "gateway/server/state_fwd.hpp"

namespace vorn::core::http {
struct Request;
struct Response;
}  // namespace vorn::core::http

namespace vorn::gateway {

struct ProxyRoutes;
struct ProxyTiming;

// The Responses path takes `path` when it is exactly "v1/responses" or starts with
// "v1/responses/" (byte-wise); `path` has no leading "/".
bool is_responses_path(std::string_view path);

// `state` and `timing` are read while the answer is made: they outlive the awaitable (the
// routes hold them).
asio::awaitable<core::http::Response> handle_openai_compatible(const GatewayState& state, const ProxyTiming& timing,
                                                               core::http::Request& request);

// Fills the `openai` handler of the proxy routes with this handler over `state` and its timing.
void register_openai_routes(ProxyRoutes& routes, GatewayState state);

}  // namespace vorn::gateway
