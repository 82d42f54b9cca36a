#pragma once
// The per-request bookkeeping around upstream attempts: which failures a request has seen,
// how long it may still wait, and what happens after each pass over the candidates.
//
// Nothing here sleeps: `wait_or_give_up` returns the wait it decided on, and the proxy path
// performs it (as an asynchronous timer) before starting its next pass.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "gateway/paths/attempt/failure_class.hpp"
#include "gateway/accounting/notices.hpp"

namespace vorn::routing {
struct AppConfig;
}  // namespace vorn::routing

namespace vorn::gateway {

// Passes over the candidates that one request makes at most.
inline constexpr std::uint32_t max_passes = 8;

struct FailureSummary {
    // Per pass (cleared by `start_pass`).
    std::optional<std::chrono::nanoseconds> longest_wait;
    bool retry_possible = false;
    // Per request.
    bool free_route_tried = false;
    bool rate_limited = false;
    bool server_failed = false;
    bool switched = false;

    void start_pass() {
        longest_wait.reset();
        retry_possible = false;
    }

    // The bookkeeping after a classified failure: a `Retryable` raises the pass's wait and
    // marks the request retryable, a `Switch` marks it switched. Returns the notice kind of a
    // `Terminal` verdict (the request ends with that notice), else none.
    std::optional<NoticeKind> note(const FailureClass& failure);

    // A transport failure or a failed read of an answer: retryable, at least 2 s, availability.
    void note_transport_failure();

    // A pass in which nothing was tried because every candidate was cooling down: the wait is
    // the shortest remaining cooldown, at least 200 ms and at most 30 s.
    void note_all_cooling(std::chrono::nanoseconds shortest_remaining);

    bool operator==(const FailureSummary&) const = default;
};

// What one request may spend on its upstream failures: the waits between passes and the time
// its failed attempts took both count (`waited`), so that upstreams that stall cannot hold a
// request much beyond its budget.
struct RetryBudget {
    std::chrono::nanoseconds budget{std::chrono::seconds(480)};
    std::chrono::nanoseconds single{std::chrono::seconds(60)};
    std::chrono::nanoseconds waited{0};

    // Counts the time a failed attempt took.
    void spend(std::chrono::nanoseconds attempt);
    // Whether another attempt may start, `running` into the current one (for an attempt that
    // tries several upstreams in turn). The first attempt always starts, and one may start
    // while the budget is not overrun: the time already spent has not gone beyond it. A budget
    // of zero means no retries at all: one pass, whose attempts it never stops.
    [[nodiscard]] bool allows_attempt(std::chrono::nanoseconds running = std::chrono::nanoseconds{0}) const;
};

// From the settings `upstream_retry_budget_ms` (480 s when absent) and
// `upstream_retry_single_ms` (60 s when absent).
RetryBudget retry_budget_from_settings(std::optional<std::uint64_t> upstream_retry_budget_ms,
                                       std::optional<std::uint64_t> upstream_retry_single_ms);

RetryBudget retry_budget_from_settings(const routing::AppConfig& settings);

// The notice kind a request gets when it gives up after its passes.
NoticeKind give_up_kind(const FailureSummary& summary);

// What follows a pass: wait this long, then start the next pass (when one is left) ...
struct RetryAfterWait {
    std::chrono::nanoseconds wait{0};
};
// ... or answer with this notice now.
struct GiveUp {
    NoticeKind kind = NoticeKind::UpstreamDown;
    NoticeReply reply;
};
using PassOutcome = std::variant<RetryAfterWait, GiveUp>;

// The step after every pass (`pass` is the index of the pass that just ended, from 0; the
// eighth included). A wait is taken from the budget (`waited` grows) and logged as
// "上游失败，同一次请求内等待后重试"; giving up builds the notice of `give_up_kind`.
PassOutcome wait_or_give_up(std::string_view requested_model, std::string_view request_id,
                            const FailureSummary& summary, RetryBudget& budget, std::uint32_t pass,
                            ClientFormat format, bool stream);

// The wait in whole milliseconds, as logs show it.
std::uint64_t whole_millis(std::chrono::nanoseconds d);

}  // namespace vorn::gateway
