#pragma once
// The messages proxy path: a request in the Anthropic messages format walked over its
// candidates in up to eight passes, each candidate served natively (its own Anthropic-compatible
// `/v1/messages`) or through the chat-completions adapter, the first usable answer returned,
// or the in-conversation notice in the messages format when nothing succeeds.

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <optional>
#include <string>
#include <variant>

#include "core/http/headers.hpp"
#include "gateway/accounting/body.hpp"
#include "core/result.hpp"
#include "core/time/clock.hpp"
#include "gateway/server/access.hpp"
#include "gateway/paths/attempt/answers.hpp"
#include "gateway/paths/attempt/failure_class.hpp"
#include "gateway/paths/attempt/pass_loop.hpp"
#include "gateway/paths/attempt/path_entries.hpp"
#include "gateway/paths/attempt/proxy_request.hpp"
#include "gateway/paths/attempt/request_decision.hpp"
#include "gateway/server/state_fwd.hpp"
#include "routing/records/provider.hpp"
#include "routing/records/settings.hpp"

namespace vorn::gateway {

// ---- the way upstream ----

enum class MessagesWay {
    Skip,                // force-native mode and no Anthropic base: the candidate is passed over
    Native,              // native, a refusal is final
    NativeWithFallback,  // native, a 404 or 405 falls back to the adapter
    Adapter,             // through the chat-completions adapter
};

// The candidate's Anthropic base: its own base URL for an Anthropic-protocol candidate, else
// the vendor's Anthropic base URL when its provider is a known vendor that has one (looked up
// through `lookup` when set, else in the vendor catalog).
std::optional<std::string> native_base_for(const routing::ProviderConfig& candidate,
                                           const VendorAnthropicBase& lookup = {});

// The way for one candidate. `client_known`: the messages client was recognised from its
// user-agent; `refused_before`: the candidate's id is in the cache of native refusals.
MessagesWay choose_messages_way(routing::AnthropicAccessMode mode, const routing::ProviderConfig& candidate,
                                bool has_native_base, bool client_known, bool refused_before);

// ---- the attempts ----

// One adapter attempt's result: the answer for the client, or the merged classification of
// the candidate's failed members.
using AdapterResult = std::variant<ProxyAnswer, FailureClass>;

// The merge of one member's failure into the kept classification of an adapter attempt.
FailureClass merge_failure(const std::optional<FailureClass>& kept, const FailureClass& next);

// One adapter attempt for a candidate (its free-route family with fail-over on), from the
// request body after the workspace rules. The request's candidate list names its strategy box
// for the member records of an answer that breaks off after commitment. No further member is
// tried once the request's retry budget is overrun (counting the attempt so far).
asio::awaitable<AdapterResult> proxy_messages_via_chat(const PassContext& routing, const PassAttempt& attempt);

// ---- the path ----

// The routine: the answer, or an error (no candidates) that the entries turn into a notice.
// The request's body moves into it.
asio::awaitable<core::Result<ProxyAnswer>> proxy_anthropic_messages(ProxyRequest& request);

// How this path's passes differ from the other paths'.
extern const PassPolicy messages_pass_policy;

}  // namespace vorn::gateway
