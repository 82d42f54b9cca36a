#pragma once
// Sending one attempt upstream.

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include <string_view>
#include <variant>
#include <vector>

#include "core/http/body_limit.hpp"
#include "core/http/client.hpp"
#include "core/http/headers.hpp"
#include "core/log/log.hpp"
#include "core/result.hpp"
#include "gateway/paths/attempt/failed_answer.hpp"
#include "gateway/paths/attempt/failure_class.hpp"
#include "gateway/server/proxy_options.hpp"
#include "gateway/paths/attempt/upstream_request.hpp"
#include "gateway/server/state_fwd.hpp"
#include "routing/records/provider.hpp"

namespace vorn::gateway {

struct AttemptRequest {
    std::string method;
    std::string url;
    core::http::Headers headers;
    std::string body;
};

// Sends the request on the gateway's HTTP client with the timing's limits for a streamed or a
// plain attempt and waits for the response head.
asio::awaitable<core::http::ClientResult<core::http::ResponseStream>> send_attempt(const GatewayState& state,
                                                                                   const ProxyTiming& timing,
                                                                                   AttemptRequest request,
                                                                                   bool stream);

// The answer's head calls it an event stream.
bool is_event_stream(const core::http::Headers& headers);

// ---- one send ----

// How `send_once` sends to a candidate.
struct SendPlan {
    std::string method = "POST";
    std::string url;
    std::string body;
    KeyStyle key_style = KeyStyle::Bearer;
    // "content-type: application/json" on the upstream request: kept as the client sent it,
    // added when the client sent none, or always set.
    enum class JsonType { Keep, WhenMissing, Always } json_type = JsonType::Keep;
    // The INFO line logged before the send (its fields borrow from the request and the
    // candidate, which outlive the send).
    std::string_view log_message;
    core::log::KeptFields log_fields;
    // A failed answer's body is read up to this many bytes (longer: the empty text).
    std::size_t failure_limit = core::http::max_body_bytes;
    // The request asks for an event stream: its answer's head is awaited for less long.
    bool stream = false;
};

// The fields of a plan's INFO line, kept from the call site's borrowed ones (the same names,
// texts and numbers).
core::log::KeptFields send_log_fields(std::initializer_list<core::log::KeptFields::Arg> fields);

// The upstream could not be reached (the key's failure is reported).
struct Unreachable {
    core::http::ClientError error;
    FailureClass verdict;
};
// The upstream answered with a status outside 2xx: the answer read, and its classification.
struct Refused {
    FailedAnswer failed;
    FailureClass verdict;
};
// What a cancelled request (the client went away) ends with on its way up: its callers pass it
// on without reporting anything, and the entry drops it.
core::Error cancelled_error();

// A 2xx answer with its body unread, a refusal, or no answer.
using SendOutcome = std::variant<core::http::ResponseStream, Refused, Unreachable>;

// The body of a plain attempt's answer, read whole before the attempt takes the answer, so that
// a body that falls silent or is cut short is a failed attempt rather than a broken answer;
// none for a streamed attempt (its body is relayed as it arrives). The error of the read.
asio::awaitable<core::http::ClientResult<std::optional<std::string>>> read_plain_answer(
    core::http::ResponseStream& answer, bool stream);

// One send: the upstream headers (inbound headers, the candidate's key in `key_style`, the rule
// headers), the log line, the send with the timing's limits, the key's use reported, and a
// transport failure or a refusal classified. Fails only when the key cannot be written into the
// headers (nothing is sent), or when the request was cancelled (the client went away; nothing is
// reported then, and the error is `cancelled_error()`).
asio::awaitable<core::Result<SendOutcome>> send_once(const GatewayState& state, const ProxyTiming& timing,
                                                     const core::http::Headers& inbound,
                                                     const routing::ProviderConfig& candidate,
                                                     RulePairs rule_headers, std::string_view request_id,
                                                     bool is_free_route, SendPlan plan);

}  // namespace vorn::gateway
