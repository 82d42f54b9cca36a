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
#include <variant>

#include "core/result.hpp"
#include "gateway/paths/answers.hpp"
#include "gateway/accounting/body.hpp"
#include "gateway/paths/openai_request.hpp"
#include "gateway/paths/request_decision.hpp"
#include "gateway/paths/retry_budget.hpp"
#include "routing/records/provider.hpp"

namespace vorn::gateway {

// The entry of the keep-alive answer: the routine's answer, or on its error the WARN
// "codex responses 上游失败，改为会话内提示" and the `UpstreamDown` notice.
asio::awaitable<ProxyAnswer> handle_codex_responses(OpenAiRequest request);

// The routine itself.
asio::awaitable<core::Result<ProxyAnswer>> proxy_codex_responses(const OpenAiRequest& request);

// ---- what the two ways upstream share with the routing loop ----

// The routing state of one request.
struct ResponsesRouting {
    const OpenAiRequest& request;
    SettingsPtr settings;
    RequestDecision decision;
    CandidateList candidates;
    FailureSummary summary;
    RetryBudget budget;
    core::time::Instant started;
    std::uint32_t pass = 0;

    // The outcome bookkeeping after a classified failure: a notice answer for a `Terminal`
    // verdict, else none (the summary noted the failure).
    std::optional<ProxyAnswer> note_failure(const FailureClass& failure);
    // A transport failure or a failed stream read: retryable, at least 2 s, availability.
    void note_transport_failure() { summary.note_transport_failure(); }
};

// One candidate of a pass.
struct ResponsesAttempt {
    const routing::ProviderConfig& candidate;
    std::size_t index = 0;     // its position in the pass's attempt list
    std::size_t attempts = 0;  // the length of that list
    std::string cooldown_key;
    bool is_free_route = false;
    bool has_key = false;
    core::time::Instant started;
};

// What an attempt tells the loop.
struct NextCandidate {};
struct EndPass {};
struct FallBackToAdapter {};
using ResponsesOutcome = std::variant<ProxyAnswer, NextCandidate, EndPass, FallBackToAdapter>;

// The native Responses attempt and the chat-completions adapter attempt. An error ends the
// whole routine.
asio::awaitable<core::Result<ResponsesOutcome>> native_responses_attempt(ResponsesRouting& routing,
                                                                        const ResponsesAttempt& attempt);
asio::awaitable<core::Result<ResponsesOutcome>> chat_adapter_attempt(ResponsesRouting& routing,
                                                                    const ResponsesAttempt& attempt);

}  // namespace vorn::gateway
