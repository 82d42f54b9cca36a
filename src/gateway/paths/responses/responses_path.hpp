#pragma once
// The Responses path: a Codex-style client's Responses request walked over its candidates in up
// to 8 passes. Each candidate is served natively (coding-plan endpoints, requests without tools)
// or through the chat-completions adapter; a native failure at the transport level or with a
// server status falls back to the adapter for the same candidate. Upstream failures never reach
// the client as an HTTP error: when nothing succeeds the answer is the Responses-format notice.
//
// The request rules see a Codex request here (`force_codex`), so Codex-scope rules apply to the
// real Codex CLI, whose user-agent is not the bare word "codex".

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/result.hpp"
#include "gateway/paths/attempt/answers.hpp"
#include "gateway/accounting/body.hpp"
#include "gateway/paths/attempt/pass_loop.hpp"
#include "gateway/paths/attempt/path_entries.hpp"
#include "gateway/paths/attempt/proxy_request.hpp"
#include "gateway/paths/attempt/request_decision.hpp"
#include "gateway/paths/attempt/retry_budget.hpp"
#include "routing/records/provider.hpp"

namespace vorn::gateway {

// The routine itself (the request's body moves into it).
asio::awaitable<core::Result<ProxyAnswer>> proxy_codex_responses(ProxyRequest& request);

// ---- the two ways upstream ----

// The native Responses attempt and the chat-completions adapter attempt of one candidate. An
// error ends the whole routine.
asio::awaitable<core::Result<AttemptOutcome>> native_responses_attempt(PassContext& routing,
                                                                      const PassAttempt& attempt);
asio::awaitable<core::Result<AttemptOutcome>> chat_adapter_attempt(PassContext& routing,
                                                                  const PassAttempt& attempt);

// One attempt of this path for a request with this body: the native way for a candidate that
// takes it (a coding-plan endpoint or coding model, and a request without tools), else the
// adapter way; the choice is logged ("codex responses routing").
AttemptFunction responses_attempt(std::string_view request_body);

// How this path's passes differ from the other paths'.
extern const PassPolicy responses_pass_policy;

}  // namespace vorn::gateway
