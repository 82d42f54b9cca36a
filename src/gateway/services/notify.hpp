#pragma once
// POST /v1/_vorn/notify: a local tool's short notice, forwarded as a markdown message to the
// chat-group webhook of the workspace-rules settings.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <string_view>

#include "core/http/server.hpp"
#include "core/json/value_fwd.hpp"
#include "gateway/server/state_fwd.hpp"

namespace vorn::gateway {

inline constexpr std::chrono::milliseconds notify_time_limit{15'000};

// {"markdown":{"text":t,"title":h},"msgtype":"markdown"}: h is the title trimmed, or "VORN"
// when that is empty; t is the text trimmed, or h when that is empty.
core::json::Value webhook_markdown_message(std::string_view title, std::string_view text);

// The route's handler: access check, the client key counted, the message posted within 15 s;
// {"ok":true}, or {"error":…,"ok":false} with 401, 503 or 502.
asio::awaitable<core::http::Response> notify_route(GatewayState state, const core::http::Request& request);

// notify_route bound to the state, for ProxyRoutes::notify.
core::http::Handler notify_handler(GatewayState state);

}  // namespace vorn::gateway
