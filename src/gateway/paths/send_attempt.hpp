#pragma once
// The send of one attempt's request on the gateway's HTTP client.

#include <boost/asio/awaitable.hpp>

#include <string>

#include "core/http/client.hpp"
#include "core/http/headers.hpp"
#include "gateway/paths/proxy_options.hpp"
#include "gateway/server/state_fwd.hpp"

namespace vorn::gateway {

struct AttemptRequest {
    std::string method;
    std::string url;
    core::http::Headers headers;
    std::string body;
};

// Sends the request on the gateway's HTTP client with the timing's limits and waits for the
// response head.
asio::awaitable<core::http::ClientResult<core::http::ResponseStream>> send_attempt(const GatewayState& state,
                                                                                   const ProxyTiming& timing,
                                                                                   AttemptRequest request);

}  // namespace vorn::gateway
