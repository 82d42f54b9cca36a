#pragma once
// `POST /v1/messages/count_tokens`, answered locally from the request estimate.

#include <boost/asio/awaitable.hpp>

#include <string_view>

#include "gateway/server/state_fwd.hpp"

namespace vorn::core::http {
struct Request;
struct Response;
}  // namespace vorn::core::http

namespace vorn::gateway {

inline constexpr std::string_view count_tokens_bad_body = "请求体不是合法的 JSON 对象";

// The handler of `/v1/messages/count_tokens`: {"input_tokens":N}; a body that is not a JSON
// object answers 400 in the Anthropic error shape. Nothing is sent upstream.
asio::awaitable<core::http::Response> handle_count_tokens(GatewayState state, core::http::Request& request);

}  // namespace vorn::gateway
