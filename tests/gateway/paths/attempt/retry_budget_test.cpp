#include <gtest/gtest.h>

#include <vector>

#include "core/time/clock.hpp"
#include "core/log/capture.hpp"
#include "gateway/paths/attempt/retry_budget.hpp"

namespace gw = vorn::gateway;
namespace plog = vorn::core::log;
using namespace std::chrono_literals;
using std::chrono::nanoseconds;

namespace {

constexpr std::string_view kWaitMessage = "上游失败，同一次请求内等待后重试";

// Runs a request whose every pass fails the same way, performing each wait on a manual clock
// the way the proxy paths do with a timer. Returns the waits; `notice` gets the final kind.
struct RequestRun {
    std::vector<nanoseconds> waits;
    gw::NoticeKind kind = gw::NoticeKind::Quota;
    nanoseconds elapsed{0};
};

RequestRun run_request(gw::RetryBudget budget, const gw::FailureClass& every_failure) {
    vorn::core::time::ManualClock clock;
    const auto start = clock.steady_now();
    gw::FailureSummary summary;
    RequestRun run;
    for (std::uint32_t pass = 0; pass < gw::max_passes; ++pass) {
        summary.start_pass();
        EXPECT_FALSE(summary.note(every_failure).has_value());
        auto outcome = gw::wait_or_give_up("m", "r-1", summary, budget, pass, gw::ClientFormat::ChatCompletions, false);
        if (auto* give_up = std::get_if<gw::GiveUp>(&outcome)) {
            run.kind = give_up->kind;
            run.elapsed = clock.steady_now() - start;
            return run;
        }
        const nanoseconds wait = std::get<gw::RetryAfterWait>(outcome).wait;
        run.waits.push_back(wait);
        clock.sleep_for(wait);
    }
    // No pass left after the eighth wait: the request gives up with the same notice.
    run.kind = gw::give_up_kind(summary);
    run.elapsed = clock.steady_now() - start;
    return run;
}

const gw::FailureClass k503NoWait = gw::Retryable{0s, gw::RetryReason::Unavailable};
const gw::FailureClass k503Wait100 = gw::Retryable{100s, gw::RetryReason::Unavailable};

TEST(Budget, BackOffGrowsWithThePassIndex) {
    const RequestRun run = run_request(gw::retry_budget_from_settings(std::nullopt, std::nullopt), k503NoWait);
    const std::vector<nanoseconds> want = {2s, 2s, 4s, 6s, 8s, 10s, 12s, 14s};
    EXPECT_EQ(run.waits, want);
    EXPECT_EQ(run.kind, gw::NoticeKind::UpstreamDown);
    EXPECT_EQ(run.elapsed, 58s);
}

TEST(Budget, DefaultBudgetIsSpentBySixtySecondWaits) {
    const RequestRun run = run_request(gw::retry_budget_from_settings(std::nullopt, std::nullopt), k503Wait100);
    EXPECT_EQ(run.waits, std::vector<nanoseconds>(8, 60s));
    EXPECT_EQ(run.elapsed, 480s);
}

TEST(Budget, ABudgetRunningOutShortensTheLastWaitThenGivesUp) {
    const RequestRun run = run_request(gw::retry_budget_from_settings(100'000, std::nullopt), k503Wait100);
    EXPECT_EQ(run.waits, (std::vector<nanoseconds>{60s, 40s}));
    EXPECT_EQ(run.elapsed, 100s);
}

TEST(Budget, ABudgetOfZeroNeverWaits) {
    plog::CaptureSink logs;
    const RequestRun run = run_request(gw::retry_budget_from_settings(0, std::nullopt), k503Wait100);
    EXPECT_TRUE(run.waits.empty());
    EXPECT_EQ(run.elapsed, 0s);
    EXPECT_TRUE(logs.find(plog::Level::Info, kWaitMessage).empty());
}

TEST(Budget, SingleCapsEveryWait) {
    {
        plog::CaptureSink logs;
        const RequestRun run = run_request(gw::retry_budget_from_settings(std::nullopt, 0), k503Wait100);
        EXPECT_EQ(run.waits, std::vector<nanoseconds>(8, 0s));
        const auto events = logs.find(plog::Level::Info, kWaitMessage);
        ASSERT_EQ(events.size(), 8u);
        EXPECT_EQ(*events[0].field("wait_ms"), plog::FieldValue(std::uint64_t{0}));
        EXPECT_EQ(*events[3].field("pass"), plog::FieldValue(std::uint64_t{3}));
        EXPECT_EQ(*events[0].field("request_id"), plog::FieldValue(std::string("r-1")));
    }
    EXPECT_EQ(run_request(gw::retry_budget_from_settings(std::nullopt, 5'000), k503Wait100).waits,
              std::vector<nanoseconds>(8, 5s));
}

TEST(Budget, TinyWaitsBecomeOneMillisecondUnlessSingleIsSmaller) {
    gw::FailureSummary s;
    s.retry_possible = true;
    s.longest_wait = 0s;
    // A single limit below 1 ms (but not zero) gives the single limit itself.
    gw::RetryBudget b{480s, 500us, 0s};
    auto out = gw::wait_or_give_up("m", "r", s, b, 0, gw::ClientFormat::Messages, true);
    EXPECT_EQ(std::get<gw::RetryAfterWait>(out).wait, 500us);
    gw::RetryBudget b2{480s, 60s, 0s};
    out = gw::wait_or_give_up("m", "r", s, b2, 4, gw::ClientFormat::Messages, true);
    EXPECT_EQ(std::get<gw::RetryAfterWait>(out).wait, 8s);
}

TEST(Budget, NoRetryPossibleGivesTheNoticeAtOnce) {
    plog::CaptureSink logs;
    gw::FailureSummary s;
    s.rate_limited = true;
    gw::RetryBudget b;
    auto out = gw::wait_or_give_up("claude-x", "r", s, b, 0, gw::ClientFormat::Messages, false);
    const auto& give_up = std::get<gw::GiveUp>(out);
    EXPECT_EQ(give_up.kind, gw::NoticeKind::Quota);
    EXPECT_EQ(give_up.reply.body, gw::notice_response(gw::ClientFormat::Messages, "claude-x", gw::NoticeKind::Quota,
                                                      false).body);
    EXPECT_EQ(b.waited, 0s);
    EXPECT_TRUE(logs.events().empty());
}

// Waits and failed attempts both spend the budget; an attempt may start while the time spent
// (with the part of the current attempt so far) has not gone beyond it.
TEST(Budget, AttemptsStartWhileTheBudgetIsNotOverrun) {
    struct Case {
        const char* name;
        nanoseconds budget;
        std::vector<nanoseconds> spent;  // the failed attempts so far
        nanoseconds waited;              // waits between passes so far
        nanoseconds running;             // into the current attempt
        bool allowed;
    };
    const Case cases[] = {
        {"nothing spent", 10s, {}, 0s, 0s, true},
        {"some left", 10s, {3s, 4s}, 2s, 0s, true},
        {"spent exactly", 10s, {4s}, 6s, 0s, true},
        {"overrun by attempts", 10s, {6s, 5s}, 0s, 0s, false},
        {"overrun by the current attempt", 10s, {4s}, 2s, 4001ms, false},
        {"the current attempt within it", 10s, {4s}, 2s, 4s, true},
        {"zero budget: retries off, the pass runs", 0s, {100s}, 0s, 5s, true},
        {"a negative or zero attempt spends nothing", 1s, {-5s, 0s}, 1s, 0s, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        gw::RetryBudget b{c.budget, 60s, c.waited};
        for (nanoseconds d : c.spent) b.spend(d);
        EXPECT_EQ(b.allows_attempt(c.running), c.allowed);
    }
    gw::RetryBudget huge{10s, 60s, nanoseconds::max() - 1s};
    huge.spend(5s);
    EXPECT_EQ(huge.waited, nanoseconds::max()) << "spending saturates";
}

// The time failed attempts took shortens the next wait like an earlier wait does.
TEST(Budget, FailedAttemptsShortenTheWaitsLeft) {
    gw::FailureSummary s;
    s.retry_possible = true;
    gw::RetryBudget b = gw::retry_budget_from_settings(3'000, std::nullopt);
    b.spend(1500ms);
    auto out = gw::wait_or_give_up("m", "r", s, b, 0, gw::ClientFormat::ChatCompletions, true);
    EXPECT_EQ(std::get<gw::RetryAfterWait>(out).wait, 1500ms);
    b.spend(1ms);
    out = gw::wait_or_give_up("m", "r", s, b, 1, gw::ClientFormat::ChatCompletions, true);
    EXPECT_TRUE(std::holds_alternative<gw::GiveUp>(out));
}

TEST(Budget, GiveUpKindTable) {
    struct Case {
        bool free, rate, switched, server;
        gw::NoticeKind want;
    };
    using K = gw::NoticeKind;
    const Case cases[] = {
        {true, true, false, true, K::FreeExhausted},   {true, false, true, false, K::FreeExhausted},
        {true, false, true, true, K::UpstreamDown},     {true, false, false, false, K::UpstreamDown},
        {false, true, true, true, K::Quota},           {false, false, true, false, K::UpstreamDown},
        {false, false, false, false, K::UpstreamDown},
    };
    for (const Case& c : cases) {
        gw::FailureSummary s;
        s.free_route_tried = c.free;
        s.rate_limited = c.rate;
        s.switched = c.switched;
        s.server_failed = c.server;
        EXPECT_EQ(gw::give_up_kind(s), c.want) << c.free << c.rate << c.switched << c.server;
    }
}

TEST(Budget, SummaryBookkeeping) {
    gw::FailureSummary s;
    EXPECT_FALSE(s.note(gw::Retryable{3s, gw::RetryReason::Quota}));
    EXPECT_FALSE(s.note(gw::Retryable{1s, gw::RetryReason::Unavailable}));
    EXPECT_TRUE(s.retry_possible && s.rate_limited && s.server_failed);
    EXPECT_EQ(s.longest_wait, nanoseconds(3s));
    EXPECT_FALSE(s.note(gw::Switch{}));
    EXPECT_TRUE(s.switched);
    EXPECT_EQ(s.note(gw::Terminal{gw::NoticeKind::Auth}), gw::NoticeKind::Auth);
    s.start_pass();
    EXPECT_FALSE(s.retry_possible);
    EXPECT_FALSE(s.longest_wait);
    EXPECT_TRUE(s.rate_limited);  // request-wide flags stay

    s.note_transport_failure();
    EXPECT_EQ(s.longest_wait, nanoseconds(2s));
    s.start_pass();
    s.note_all_cooling(150ms);
    EXPECT_EQ(s.longest_wait, nanoseconds(200ms));
    s.start_pass();
    s.note_all_cooling(45s);
    EXPECT_EQ(s.longest_wait, nanoseconds(30s));
    EXPECT_TRUE(s.retry_possible && s.server_failed);
}

}  // namespace
