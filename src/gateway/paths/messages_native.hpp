#pragma once
// The native way of the messages path: the client's request, still in the messages format,
// sent to a candidate's own Anthropic-compatible `/v1/messages` with the candidate's model and
// key; the answer comes back whatever its status, for the path to judge.

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>

#include "core/http/client.hpp"
#include "gateway/accounting/body.hpp"
#include "core/result.hpp"
#include "gateway/paths/messages_path.hpp"

namespace vorn::gateway {

// An upstream answer whose head has arrived; its body is still unread.
struct NativeAnswer {
    core::http::ResponseStream upstream;
    [[nodiscard]] int status() const { return upstream.status(); }
};

// One send to join(native base, "v1/messages") (the candidate's base URL without a native
// base). Fails when the key cannot be written into the headers (nothing sent) or when the
// upstream could not be reached (after the key reports).
asio::awaitable<core::Result<NativeAnswer>> proxy_messages_native(const MessagesRequest& request,
                                                                 const std::string& body,
                                                                 const RequestDecision& decision,
                                                                 const routing::ProviderConfig& candidate,
                                                                 const std::optional<std::string>& native_base);

// The client's answer for a successful native answer: the upstream status and headers (less
// `content-length`), the body relayed as it arrives with the answer's model named as the
// client asked (`model`), and its usage counted.
ProxyAnswer relay_native_answer(const MessagesRequest& request, NativeAnswer answer,
                                const routing::ProviderConfig& candidate, const CandidateList& list,
                                std::string model);

}  // namespace vorn::gateway
