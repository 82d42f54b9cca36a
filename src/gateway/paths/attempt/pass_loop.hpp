#pragma once
// The passes over a request's candidates that every proxy path makes: up to eight passes, each
// over the pass's attempt list, candidates in cooldown skipped, failures summed up, the wait
// between passes taken from the retry budget, and the notice when the request gives up.
//
// A path states how it differs from the others as a `PassPolicy` (data) and gives one attempt
// function: it tries one candidate and tells the loop what came of it (`AttemptOutcome`).

#include <boost/asio/awaitable.hpp>

#include <algorithm>
#include <vector>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/http/headers.hpp"
#include "core/result.hpp"
#include "core/time/clock.hpp"
#include "gateway/accounting/body.hpp"
#include "gateway/paths/attempt/failure_class.hpp"
#include "gateway/accounting/notices.hpp"
#include "gateway/server/proxy_options.hpp"
#include "gateway/paths/attempt/proxy_request.hpp"
#include "gateway/paths/attempt/request_decision.hpp"
#include "gateway/paths/attempt/retry_budget.hpp"
#include "gateway/paths/attempt/upstream_request.hpp"
#include "gateway/paths/attempt/workspace_inject.hpp"
#include "gateway/server/state_fwd.hpp"
#include "routing/records/provider.hpp"

namespace vorn::gateway {

// Which candidates a pass passes over because of a cooldown.
enum class CooldownSkip {
    // Any candidate whose attempt key (`cooldown_key`) cools down; the shortest remaining
    // cooldown of the pass is kept.
    AttemptKey,
    // A candidate that is not a free route, when its id cools down.
    ProviderId,
};

struct PassPolicy {
    // ---- before the passes ----
    // The path takes its own settings snapshot; else it uses the handler's.
    bool own_snapshot = false;
    // The path applies the workspace rules in this shape; none: the handler did.
    std::optional<RequestShape> workspace_rules;
    // The request rules see the request as Codex's.
    bool force_codex = false;

    // ---- the passes ----
    // The format of the path's notices.
    ClientFormat format = ClientFormat::ChatCompletions;
    // A pass walks the attempt list (`build_attempt_list` with the snapshot's fail-over
    // setting); false: the candidates as they are.
    bool attempt_list = true;
    CooldownSkip cooldown_skip = CooldownSkip::AttemptKey;
    // Logged at WARN (request id, provider) for each skipped candidate; empty: nothing is logged.
    std::string_view cooldown_skip_log;
    // A terminal `Auth` verdict also starts the attempt's cooldown.
    bool cooldown_on_auth = false;
    // A pass in which every candidate was skipped waits for the shortest remaining cooldown.
    bool note_all_cooling = false;
};

// One candidate of a pass.
struct PassAttempt {
    const routing::ProviderConfig& candidate;
    std::size_t index = 0;     // its position in the pass's list
    std::size_t attempts = 0;  // the length of that list
    std::string cooldown_key;
    bool is_free_route = false;
    bool has_key = false;
    core::time::Instant started;  // when the attempt began
};

// The failures one request has logged: the first of each kind (message, provider, error text)
// is logged as it comes, a repeat only counted, and one line per repeated kind sums them up
// when the request ends, so the log grows with requests rather than with attempts.
class FailureLog {
public:
    // True when this failure comes up for the first time in the request (log it now).
    bool first_time(std::string_view message, std::string_view provider, std::string_view error);
    // One WARN line "同一次请求内重复的上游失败" per kind that came up more than once.
    void summarise(std::string_view request_id) const;

private:
    struct Kind {
        std::string message;
        std::string provider;
        std::string error;
        std::uint32_t repeats = 0;
    };
    std::vector<Kind> kinds_;
};

// What one request's passes work with.
struct PassContext {
    const ProxyRequest* request = nullptr;
    SettingsPtr settings;
    RequestDecision decision;
    CandidateList candidates;
    // The request body the attempts start from, taken over from the request (whose own is then
    // empty) so that it is held once.
    WorkingBody body;
    bool rules_applied = false;
    std::string requested_model;  // named in notices and converted answers
    bool stream = false;
    ClientFormat format = ClientFormat::ChatCompletions;
    FailureSummary summary;
    RetryBudget budget;
    core::time::Instant started;
    std::uint32_t pass = 0;
    // The attempt keys whose answer broke off after its head in this request.
    std::vector<std::string> broken_off;
    // Recorded into by the attempts (some see the context as const).
    mutable FailureLog failures;

    [[nodiscard]] bool broke_off(const std::string& key) const {
        return std::find(broken_off.begin(), broken_off.end(), key) != broken_off.end();
    }
    [[nodiscard]] const GatewayState& state() const { return request->state; }
    [[nodiscard]] const ProxyTiming& timing() const { return request->timing; }
    [[nodiscard]] const std::string& request_id() const { return request->request_id; }

    // The notice of this kind as the answer.
    [[nodiscard]] ProxyAnswer notice(NoticeKind kind) const;

    // The bookkeeping of an answer taken: the attempt's cooldown cleared, the outcome stored
    // (log line, latest-proxy record, traffic count) under the path name and mode, and the
    // breaker record of a strategy-box member.
    void record_success(const PassAttempt& attempt, std::string_view path, std::string_view mode);
    // The bookkeeping of a request that ends in a notice: logged and counted as failed in the
    // traffic statistics against the candidate tried last (the latest-proxy record stays).
    void record_give_up(const routing::ProviderConfig& candidate, std::size_t index) const;
};

// WARN "读取上游回复失败" (request id, provider, error) the first time in the request that
// reading this answer of the candidate failed so.
void log_read_failure(const PassContext& context, const routing::ProviderConfig& candidate,
                      const core::http::ClientError& error);

// The outcomes of an attempt besides the answer.
struct AttemptFailed {
    FailureClass verdict;
    // Recorded against a strategy-box member before the verdict is noted; none: no record.
    std::optional<std::string> breaker_text;
    // A verdict that is not terminal ends the pass (the rest of its list is not tried).
    bool end_pass = false;
};
// The verdict, with its debugging text as the breaker record.
AttemptFailed failed_with(FailureClass verdict);

struct NextCandidate {};
struct EndPass {};
// The candidate is tried again the adapter way (`AttemptWay::Adapter`).
struct FallBackToAdapter {};
using AttemptOutcome = std::variant<ProxyAnswer, AttemptFailed, NextCandidate, EndPass, FallBackToAdapter>;

enum class AttemptWay { First, Adapter };

// An outcome known without a send, as an attempt's awaitable.
asio::awaitable<core::Result<AttemptOutcome>> ready_outcome(AttemptOutcome outcome);

// One attempt; an error ends the whole request (the entries turn it into a notice).
using AttemptFunction =
    std::function<asio::awaitable<core::Result<AttemptOutcome>>(PassContext&, const PassAttempt&, AttemptWay)>;

// The steps before the passes: the settings snapshot, the request decision, the workspace rules
// and the candidates, as the policy says. The request's body and settings snapshot move into the
// context. No candidate is the error `no_candidates_error`.
asio::awaitable<core::Result<PassContext>> begin_passes(ProxyRequest& request, const PassPolicy& policy);
// The same steps for a policy without a snapshot of its own, in the caller's frame.
core::Result<PassContext> begin_passes_now(ProxyRequest& request, const PassPolicy& policy);

// The passes themselves: the answer of the first attempt that gives one, a terminal verdict's
// notice, or the notice of giving up.
asio::awaitable<core::Result<ProxyAnswer>> run_passes(PassContext& context, const PassPolicy& policy,
                                                      const AttemptFunction& attempt);

}  // namespace vorn::gateway
