// The send of one attempt on the gateway's HTTP client, apart from the rest of the send step:
// only this reaches into the gateway state.

#include "gateway/paths/send_attempt.hpp"
#include "gateway/server/state.hpp"

namespace vorn::gateway {

asio::awaitable<core::http::ClientResult<core::http::ResponseStream>> send_attempt(const GatewayState& state,
                                                                                   const ProxyTiming& timing,
                                                                                   AttemptRequest request) {
    core::http::ClientRequest req;
    req.method = std::move(request.method);
    req.url = std::move(request.url);
    req.headers = std::move(request.headers);
    req.body = std::move(request.body);
    req.timeouts = timing.upstream;
    // The client is made with the gateway state and lives as long as it; the request moves
    // into the send.
    return state->upstream.http_client->send(std::move(req));
}

}  // namespace vorn::gateway
