#pragma once
// The native way of the messages path: the client's request, still in the messages format,
// sent to a candidate's own Anthropic-compatible `/v1/messages` with the candidate's model and
// key; the answer comes back whatever its status, for the path to judge.

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <optional>
#include <string>

#include "core/http/client.hpp"
#include "gateway/accounting/body.hpp"
#include "core/result.hpp"
#include "gateway/paths/attempt/pass_loop.hpp"
#include "gateway/paths/attempt/send_step.hpp"

namespace vorn::gateway {

// One send to join(native base, "v1/messages") (the candidate's base URL without a native
// base) of the request body after the workspace rules, with the candidate's model and the
// request rules; a refusal's body is read up to `failure_limit` bytes. Fails when the key cannot
// be written into the headers (nothing sent).
asio::awaitable<core::Result<SendOutcome>> proxy_messages_native(const PassContext& routing,
                                                                 const PassAttempt& attempt,
                                                                 const std::optional<std::string>& native_base,
                                                                 std::size_t failure_limit);

// The client's answer for a successful native answer: the upstream status and headers (less
// `content-length`), the body relayed as it arrives with the answer's model named as the
// client asked (`model`), and its usage counted.
ProxyAnswer relay_native_answer(const ProxyRequest& request, core::http::ResponseStream answer,
                                const routing::ProviderConfig& candidate, const CandidateList& list,
                                std::string model, std::optional<std::string> whole = std::nullopt);

}  // namespace vorn::gateway
