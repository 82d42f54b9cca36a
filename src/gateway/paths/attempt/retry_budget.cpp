#include "gateway/paths/attempt/retry_budget.hpp"

#include <algorithm>
#include <limits>

#include "gateway/log_target.hpp"
#include "routing/records/settings.hpp"

namespace vorn::gateway {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;

namespace {

// Milliseconds from the settings as a duration; counts beyond the duration type (about 292
// years) stay at its largest value.
nanoseconds millis(std::uint64_t ms) {
    constexpr auto limit = static_cast<std::uint64_t>(std::numeric_limits<nanoseconds::rep>::max() / 1'000'000);
    if (ms > limit) return nanoseconds::max();
    return std::chrono::milliseconds(static_cast<std::int64_t>(ms));
}

void raise_wait(FailureSummary& s, nanoseconds wait) {
    s.longest_wait = s.longest_wait ? std::max(*s.longest_wait, wait) : wait;
}

}  // namespace

std::optional<NoticeKind> FailureSummary::note(const FailureClass& failure) {
    if (const auto* r = std::get_if<Retryable>(&failure)) {
        retry_possible = true;
        raise_wait(*this, r->retry_after);
        if (r->reason == RetryReason::Unavailable) server_failed = true;
        else rate_limited = true;
        return std::nullopt;
    }
    if (std::holds_alternative<Switch>(failure)) {
        switched = true;
        return std::nullopt;
    }
    return std::get<Terminal>(failure).kind;
}

void FailureSummary::note_transport_failure() {
    retry_possible = true;
    server_failed = true;
    raise_wait(*this, 2s);
}

void FailureSummary::note_all_cooling(nanoseconds shortest_remaining) {
    nanoseconds wait = shortest_remaining <= 200ms ? nanoseconds(200ms) : shortest_remaining;
    wait = std::min<nanoseconds>(wait, 30s);
    raise_wait(*this, wait);
    retry_possible = true;
    server_failed = true;
}

void RetryBudget::spend(nanoseconds attempt) {
    if (attempt <= 0ns) return;
    waited = attempt > nanoseconds::max() - waited ? nanoseconds::max() : waited + attempt;
}

bool RetryBudget::allows_attempt(nanoseconds running) const {
    if (budget <= 0ns) return true;
    if (waited > budget) return false;
    return running <= budget - waited;
}

RetryBudget retry_budget_from_settings(std::optional<std::uint64_t> budget_ms, std::optional<std::uint64_t> single_ms) {
    RetryBudget b;
    if (budget_ms) b.budget = millis(*budget_ms);
    if (single_ms) b.single = millis(*single_ms);
    return b;
}

RetryBudget retry_budget_from_settings(const routing::AppConfig& settings) {
    return retry_budget_from_settings(settings.upstream_retry_budget_ms, settings.upstream_retry_single_ms);
}

NoticeKind give_up_kind(const FailureSummary& s) {
    if (s.free_route_tried) {
        if (s.rate_limited || (s.switched && !s.server_failed)) return NoticeKind::FreeExhausted;
        return NoticeKind::UpstreamDown;
    }
    return s.rate_limited ? NoticeKind::Quota : NoticeKind::UpstreamDown;
}

std::uint64_t whole_millis(nanoseconds d) {
    return d.count() <= 0 ? 0 : static_cast<std::uint64_t>(d.count() / 1'000'000);
}

PassOutcome wait_or_give_up(std::string_view requested_model, std::string_view request_id,
                            const FailureSummary& summary, RetryBudget& budget, std::uint32_t pass,
                            ClientFormat format, bool stream) {
    auto give_up = [&]() -> PassOutcome {
        const NoticeKind kind = give_up_kind(summary);
        return GiveUp{kind, notice_response(format, requested_model, kind, stream)};
    };
    if (!summary.retry_possible) return give_up();

    const nanoseconds asked = summary.longest_wait.value_or(2s);
    const nanoseconds backoff = nanoseconds(2s) * std::max<std::uint32_t>(pass, 1);
    nanoseconds wait = std::max(asked, backoff);
    wait = std::min(wait, budget.single);
    if (wait <= 1ms) wait = 1ms;
    wait = std::min(wait, budget.single);

    if (budget.budget <= 0ns || budget.waited >= budget.budget) return give_up();
    wait = std::min(wait, budget.budget - budget.waited);
    budget.waited += wait;

    core::log::info(log_target, "上游失败，同一次请求内等待后重试",
               {{"request_id", request_id}, {"wait_ms", whole_millis(wait)}, {"pass", pass}});
    return RetryAfterWait{wait};
}

}  // namespace vorn::gateway
