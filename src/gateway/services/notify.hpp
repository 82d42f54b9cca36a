#pragma once
// POST /v1/_vorn/notify: a local tool's short notice, forwarded as a markdown message to the
// chat-group webhook of the workspace-rules settings.

#include <boost/asio/awaitable.hpp>

#include "core/http/server.hpp"
#include "gateway/server/state_fwd.hpp"
#include "gateway/services/notify_webhook.hpp"

namespace vorn::gateway {

// The route's handler: access check, the client key counted, the message posted within 15 s;
// {"ok":true}, or {"error":…,"ok":false} with 401, 503 or 502.
asio::awaitable<core::http::Response> notify_route(GatewayState state, const core::http::Request& request);

// notify_route bound to the state, for ProxyRoutes::notify.
core::http::Handler notify_handler(GatewayState state);

}  // namespace vorn::gateway
