#pragma once
// The steps around upstream attempts that every proxy path shares, bound to the gateway state:
// the request decision and the candidates of a request, the cooldown map, the outcome and
// circuit-breaker records, sending one attempt and reading and classifying a failed answer,
// the answers a path builds (notices, pass-through relays, their usage accounts) and the steps
// of the tool-call retry rule. Each store is locked for one copy or one update only, never
// across an upstream request or a wait.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/http/client.hpp"
#include "core/http/headers.hpp"
#include "core/time/clock.hpp"
#include "gateway/server/access.hpp"
#include "gateway/accounting/body.hpp"
#include "gateway/paths/failure_class.hpp"
#include "gateway/paths/notices.hpp"
#include "gateway/paths/proxy_options.hpp"
#include "gateway/paths/request_decision.hpp"
#include "gateway/paths/request_outcome.hpp"
#include "gateway/server/state.hpp"
#include "gateway/accounting/tool_check.hpp"
#include "gateway/accounting/usage_account.hpp"
#include "routing/records/provider.hpp"

namespace vorn::gateway {

// Performs the wait that `wait_or_give_up` decided on.
asio::awaitable<void> wait_between_passes(const ProxyTiming& timing, std::chrono::nanoseconds wait);

// Whole milliseconds from `start` to the timing's present.
std::uint64_t millis_since(const ProxyTiming& timing, core::time::Instant start);
// The same on the real clock.
std::uint64_t millis_since(core::time::Instant start);

// ---- decision and candidates ----

// The request decision over a copy of the rule store.
RequestDecision request_decision(const GatewayState& state, const core::http::Headers& headers, bool force_codex,
                                 std::string_view request_id);

// The candidates for the requested model: a strategy box's members in its order for this turn
// (under the strategy store's write lock), else the default list; then each candidate's pool key
// (under the key-pool locks, one candidate at a time).
CandidateList resolve_request_candidates(const GatewayState& state, const AppConfig& settings,
                                         std::string_view requested_model,
                                         core::time::Instant now = core::time::steady_now());

// The error a path ends with when no candidate exists.
inline constexpr std::string_view no_candidates_error = "没有可用模型配置";

// The candidate's key with surrounding whitespace removed is not empty.
bool candidate_has_key(const routing::ProviderConfig& candidate);

// ---- cooldowns ----

// The remaining cooldown of `key`, or none when it may be tried (an expired entry is removed).
std::optional<std::chrono::nanoseconds> check_cooldown(const GatewayState& state, const std::string& key,
                                                       core::time::Instant now = core::time::steady_now());
void start_cooldown(const GatewayState& state, const std::string& key,
                    core::time::Instant now = core::time::steady_now());
void clear_cooldown(const GatewayState& state, const std::string& key);

// ---- records ----

// Logs the outcome, replaces the latest-proxy record and counts the request in the traffic
// statistics.
void store_request_outcome(const GatewayState& state, const RequestOutcome& outcome,
                           core::time::TimePoint now = core::time::now());

// The circuit-breaker records of a candidate that came from a strategy box (nothing happens for
// the default list).
void record_member_failure(const GatewayState& state, const CandidateList& list,
                           const routing::ProviderConfig& candidate, std::string failure_text,
                           core::time::Instant now);
void record_member_success(const GatewayState& state, const CandidateList& list,
                           const routing::ProviderConfig& candidate, std::uint64_t attempt_ms);
// The same for a member of the box `box_id` (on the real clock).
void record_member_failure(const GatewayState& state, std::string_view box_id,
                           std::optional<std::uint64_t> box_cooldown_ms, const routing::ProviderConfig& candidate,
                           std::string failure_text);
void record_member_success(const GatewayState& state, std::string_view box_id,
                           const routing::ProviderConfig& candidate, std::uint64_t attempt_ms);

// ---- one attempt ----

struct AttemptRequest {
    std::string method;
    std::string url;
    core::http::Headers headers;
    std::string body;
};

// A POST with the time limits of an attempt (connect 15 s, head 600 s, 300 s of silence
// between body bytes, no overall limit).
core::http::ClientRequest upstream_post(std::string url, core::http::Headers headers, std::string body);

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

// ---- answers ----

// A notice as the path's answer (status, content type and `cache-control` of the notice).
ProxyAnswer notice_answer(NoticeReply notice);

// The usage account of an answer from `candidate`: the request's client label and the
// candidate's name, its pool key, the client key that asked. An answer that breaks off after
// it was committed also counts as a failure of a strategy-box member.
UsageAccountPtr answer_account(const GatewayState& state, std::string_view request_id,
                               const core::http::Headers& inbound, const std::optional<ClientIdentity>& identity,
                               const routing::ProviderConfig& candidate, const CandidateList& list,
                               const ProxyTiming& timing);

// The account without the breaker hook (candidates of the default list).
UsageAccountPtr attempt_account(const GatewayState& state, std::string_view request_id,
                                const core::http::Headers& inbound, const routing::ProviderConfig& candidate,
                                const std::optional<ClientIdentity>& identity);

// An upstream answer passed on unchanged: its status, its headers except `content-length`, its
// body as it comes with the usage read on the way.
ProxyAnswer passthrough_answer(core::http::ResponseStream upstream, UsageAccountPtr account);

// ---- tool-call retries ----

// The plan of a candidate (`tool_call_retry_plan`) with the request's rules.
ToolRetryPlan tool_retry_plan(const routing::ProviderConfig& candidate, bool is_free_route, std::size_t position,
                              std::size_t attempts, const RequestDecision& decision);

enum class ToolRetryStep { AskAgain, Switch, HandBack };
// The step after an answer without a tool call; `try_index` counts such answers of this
// candidate, this one included. Logs the step's warning ("当前模型未返回工具调用，再要一次",
// "当前模型多次未返回工具调用，换下一条" or "多次未返回工具调用，交回文本") with the request id,
// provider, model and `try_index`.
ToolRetryStep tool_retry_step(const ToolRetryPlan& plan, std::uint32_t try_index, std::string_view request_id,
                              const routing::ProviderConfig& candidate);

}  // namespace vorn::gateway
