#pragma once
// Reading and classifying an upstream answer the path does not take.

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "core/http/body_limit.hpp"
#include "core/http/client.hpp"
#include "gateway/paths/attempt/failure_class.hpp"
#include "gateway/server/proxy_options.hpp"

namespace vorn::gateway {

// An answer with a status the path does not take: its status, its body as text (invalid UTF-8
// replaced; empty when it could not be read; at most 64 MiB) and its `retry-after` header.
struct FailedAnswer {
    std::uint16_t status = 0;
    std::string body;
    std::optional<std::string> retry_after;
};
asio::awaitable<FailedAnswer> read_failed_answer(core::http::ResponseStream& response,
                                               std::size_t limit = core::http::max_body_bytes);

// The rest of a failed answer's body as text (invalid UTF-8 replaced); empty when it is longer
// than `limit` or cannot be read.
asio::awaitable<std::string> read_failed_body(core::http::ResponseStream& answer,
                                              std::size_t limit = core::http::max_body_bytes);

// The failure classification of such an answer (the header is used when it is visible ASCII).
FailureClass classify_failed_answer(const FailedAnswer& answer, bool has_key, bool is_free_route,
                                    const ProxyTiming& timing);

}  // namespace vorn::gateway
