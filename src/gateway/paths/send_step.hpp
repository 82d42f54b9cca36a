#pragma once
// Sending one attempt upstream, and reading and classifying an answer the path does not take.

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "core/http/client.hpp"
#include "core/http/headers.hpp"
#include "gateway/paths/failure_class.hpp"
#include "gateway/paths/proxy_options.hpp"
#include "gateway/server/state.hpp"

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

// An answer with a status the path does not take: its status, its body as text (invalid UTF-8
// replaced; empty when it could not be read; at most 64 MiB) and its `retry-after` header.
struct FailedAnswer {
    std::uint16_t status = 0;
    std::string body;
    std::optional<std::string> retry_after;
};
asio::awaitable<FailedAnswer> read_failed_answer(core::http::ResponseStream& response);

// Failed answers are read for their classification up to this many bytes.
inline constexpr std::size_t failed_body_limit = 64u * 1024u * 1024u;
// The rest of a failed answer's body as text (invalid UTF-8 replaced); empty when it is longer
// than `limit` or cannot be read.
asio::awaitable<std::string> read_failed_body(core::http::ResponseStream& answer,
                                              std::size_t limit = failed_body_limit);

// The failure classification of such an answer (the header is used when it is visible ASCII).
FailureClass classify_failed_answer(const FailedAnswer& answer, bool has_key, bool is_free_route,
                                    const ProxyTiming& timing);

}  // namespace vorn::gateway
