// The pass loop with a scripted attempt function and no HTTP: per-pass outcomes, cooldowns and
// the retry budget against the attempts made, the waits taken, the cooldowns started and the
// notice, once for each path's policy.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "core/log/capture.hpp"
#include "gateway/server/state.hpp"
#include "gateway/server/state_options.hpp"
#include "core/runtime.hpp"
#include "core/time/clock.hpp"
#include "gateway/paths/attempt/candidates.hpp"
#include "gateway/paths/chat/chat_path.hpp"
#include "gateway/paths/messages/messages_path.hpp"
#include "gateway/paths/attempt/pass_loop.hpp"
#include "gateway/paths/responses/responses_path.hpp"

namespace gw = vorn::gateway;
namespace core = vorn::core;
namespace routing = vorn::routing;
namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

// What an attempt on a candidate gives, by name:
//   ok        an answer
//   retry5    a retryable failure asking for 5 s (availability)
//   quota2    a retryable failure asking for 2 s (quota)
//   switch    a failure that switches to the next candidate
//   auth      a terminal key failure
//   next      the next candidate, nothing noted
//   end       the pass ends, nothing noted
//   failend   a retryable 2 s failure that ends the pass
//   adapter   the candidate is tried again the adapter way (scripted as "<pass>:<id>/a")
//   slow      a retryable 2 s failure that took 600 ms of the clock
// An attempt without a script entry fails retryable after 2 s.
gw::AttemptOutcome scripted(const std::string& what) {
    using gw::AttemptFailed;
    if (what == "ok") return gw::ProxyAnswer{200, {}, gw::text_body("ok")};
    if (what == "retry5") return AttemptFailed{gw::Retryable{5s, gw::RetryReason::Unavailable}, "r", false};
    if (what == "quota2") return AttemptFailed{gw::Retryable{2s, gw::RetryReason::Quota}, "q", false};
    if (what == "switch") return AttemptFailed{gw::Switch{}, "s", false};
    if (what == "auth") return AttemptFailed{gw::Terminal{gw::NoticeKind::Auth}, "a", false};
    if (what == "next") return gw::NextCandidate{};
    if (what == "end") return gw::EndPass{};
    if (what == "failend") return AttemptFailed{gw::Retryable{2s, gw::RetryReason::Unavailable}, "f", true};
    if (what == "adapter") return gw::FallBackToAdapter{};
    return AttemptFailed{gw::Retryable{2s, gw::RetryReason::Unavailable}, "d", false};
}

struct Row {
    const char* name;
    std::vector<std::string> candidates;
    std::vector<std::string> cooling;  // ids whose cooldown began 10 s before the request
    std::map<std::string, std::string> script;
    std::optional<std::uint64_t> budget_ms;
    // Expected:
    std::vector<std::string> attempts;  // "<pass>:<id>", "/a" for the adapter way
    std::vector<std::uint64_t> waits_ms;
    std::vector<std::string> cooling_after;  // ids that cool down when the request ends
    std::string answer;                      // "ok" or the notice kind's name
};

class PassLoop : public ::testing::Test {
protected:
    PassLoop() : rt(1, 1) {
        gw::GatewayOptions options;
        options.proxy.install = false;
        state = gw::GatewayState::create(rt, std::move(options));
        rt.start();
    }
    ~PassLoop() override {
        rt.stop();
        rt.join();
    }

    static routing::ProviderConfig candidate(const std::string& id) {
        routing::ProviderConfig p;
        p.id = id;
        p.name = id;
        p.base_url = "http://127.0.0.1:9/v1";
        p.model_name = "up-" + id;
        p.api_key = "sk-" + id;
        return p;
    }

    void run(const gw::PassPolicy& policy, const Row& row) {
        SCOPED_TRACE(row.name);
        core::time::ManualClock clock;
        std::vector<std::uint64_t> waits;
        gw::ProxyRequest request;
        request.state = state;
        request.settings = gw::current_settings(state);
        request.request_id = "r1";
        request.requested_model = "m";
        request.timing.clock = &clock;
        request.timing.sleep = [&](std::chrono::nanoseconds d) -> asio::awaitable<void> {
            waits.push_back(gw::whole_millis(d));
            clock.advance(d);
            co_return;
        };

        for (const auto& id : row.candidates) gw::clear_cooldown(state, id);
        for (const auto& id : row.cooling) gw::start_cooldown(state, id, clock.steady_now() - 10s);

        gw::PassContext context;
        context.request = &request;
        context.settings = request.settings;
        for (const auto& id : row.candidates) context.candidates.candidates.push_back(candidate(id));
        context.requested_model = "m";
        context.format = policy.format;
        if (row.budget_ms) context.budget = gw::retry_budget_from_settings(row.budget_ms, std::nullopt);
        context.started = clock.steady_now();

        std::vector<std::string> attempts;
        gw::AttemptFunction attempt = [&](gw::PassContext& c, const gw::PassAttempt& a,
                                          gw::AttemptWay way) -> asio::awaitable<core::Result<gw::AttemptOutcome>> {
            std::string key = std::to_string(c.pass) + ":" + a.candidate.id;
            if (way == gw::AttemptWay::Adapter) key += "/a";
            attempts.push_back(key);
            auto found = row.script.find(key);
            if (found != row.script.end() && found->second == "slow") clock.advance(600ms);
            return gw::ready_outcome(scripted(found == row.script.end() ? std::string() : found->second));
        };

        const gw::TrafficView before = gw::traffic_view(state);
        auto answer = rt.block_on(gw::run_passes(context, policy, attempt));
        ASSERT_TRUE(answer.has_value());
        auto body = rt.block_on(gw::read_whole_body(*answer->body, 1u << 20));
        ASSERT_TRUE(body.has_value());

        std::string shown = "?";
        if (*body == "ok") shown = "ok";
        for (auto kind : {gw::NoticeKind::Quota, gw::NoticeKind::FreeExhausted, gw::NoticeKind::ContextTooLong,
                          gw::NoticeKind::Auth, gw::NoticeKind::BadRequest, gw::NoticeKind::UpstreamDown})
            if (*body == gw::notice_response(policy.format, "m", kind, false).body)
                shown = std::string(gw::notice_kind_name(kind));

        std::vector<std::string> cooling_after;
        for (const auto& id : row.candidates)
            if (gw::check_cooldown(state, id, clock.steady_now())) cooling_after.push_back(id);

        EXPECT_EQ(attempts, row.attempts);
        EXPECT_EQ(waits, row.waits_ms);
        EXPECT_EQ(cooling_after, row.cooling_after);
        EXPECT_EQ(shown, row.answer);

        // A notice is one failed request, counted on the channel tried last (the first one
        // when every candidate was skipped); an answer is counted by its attempt, not here.
        const gw::TrafficView after = gw::traffic_view(state);
        if (row.answer == "ok") {
            EXPECT_EQ(after.total_requests, before.total_requests);
            return;
        }
        EXPECT_EQ(after.total_requests, before.total_requests + 1);
        EXPECT_EQ(after.failed_count, before.failed_count + 1);
        std::string last = row.candidates.front();
        if (!row.attempts.empty()) {
            last = row.attempts.back().substr(row.attempts.back().find(':') + 1);
            if (last.ends_with("/a")) last.resize(last.size() - 2);
        }
        EXPECT_EQ(channel_failures(after, last), channel_failures(before, last) + 1) << last;
    }

    static std::uint64_t channel_failures(const gw::TrafficView& view, const std::string& name) {
        for (const auto& c : view.recent_channels)
            if (c.provider_name == name) return c.failed_count;
        return 0;
    }

    core::Runtime rt;
    gw::GatewayState state;
};

std::string kind(gw::NoticeKind k) { return std::string(gw::notice_kind_name(k)); }

// The rows every path shares.
std::vector<Row> common_rows() {
    const std::string down = kind(gw::NoticeKind::UpstreamDown);
    return {
        {"first answers", {"a", "b"}, {}, {{"0:a", "ok"}}, {}, {"0:a"}, {}, {}, "ok"},
        {"second answers after a failure", {"a", "b"}, {}, {{"0:a", "retry5"}, {"0:b", "ok"}}, {},
         {"0:a", "0:b"}, {}, {}, "ok"},
        {"longest wait of the pass, then the next pass", {"a", "b"}, {},
         {{"0:a", "retry5"}, {"0:b", "quota2"}, {"1:a", "ok"}}, {}, {"0:a", "0:b", "1:a"}, {5000}, {}, "ok"},
        {"backoff grows with the pass", {"a"}, {}, {{"3:a", "ok"}}, {}, {"0:a", "1:a", "2:a", "3:a"},
         {2000, 2000, 4000}, {}, "ok"},
        {"budget runs out", {"a"}, {}, {}, 5000, {"0:a", "1:a", "2:a", "3:a"}, {2000, 2000, 1000}, {}, down},
        // 0.6 s, a wait of 2 s, 0.6 s: 3.2 s spent of 3 s, so no wait and no third pass.
        {"failed attempts count against the budget", {"a"}, {}, {{"0:a", "slow"}, {"1:a", "slow"}, {"2:a", "slow"}},
         3000, {"0:a", "1:a"}, {2000}, {}, down},
        {"an overrun budget starts no attempt within a pass", {"a", "b", "c"}, {},
         {{"0:a", "slow"}, {"0:b", "slow"}, {"0:c", "slow"}}, 1000, {"0:a", "0:b"}, {}, {}, down},
        {"a budget of zero never stops its one pass", {"a", "b"}, {}, {{"0:a", "slow"}, {"0:b", "slow"}}, 0,
         {"0:a", "0:b"}, {}, {}, down},
        {"eight passes at most", {"a"}, {}, {}, 1'000'000,
         {"0:a", "1:a", "2:a", "3:a", "4:a", "5:a", "6:a", "7:a"},
         {2000, 2000, 4000, 6000, 8000, 10000, 12000, 14000}, {}, down},
        {"only switches give up at once", {"a", "b"}, {}, {{"0:a", "switch"}, {"0:b", "switch"}}, {},
         {"0:a", "0:b"}, {}, {}, down},
        {"rate limits give the quota notice", {"a"}, {}, {{"0:a", "quota2"}, {"1:a", "switch"}}, {},
         {"0:a", "1:a"}, {2000}, {}, kind(gw::NoticeKind::Quota)},
        {"next candidate notes nothing", {"a", "b"}, {}, {{"0:a", "next"}, {"0:b", "switch"}}, {}, {"0:a", "0:b"},
         {}, {}, down},
        {"end of pass skips the rest", {"a", "b"}, {}, {{"0:a", "end"}}, {}, {"0:a"}, {}, {}, down},
        {"failure that ends the pass", {"a", "b"}, {}, {{"0:a", "failend"}, {"1:a", "ok"}}, {}, {"0:a", "1:a"},
         {2000}, {}, "ok"},
        {"fall back to the adapter way", {"a"}, {}, {{"0:a", "adapter"}, {"0:a/a", "ok"}}, {}, {"0:a", "0:a/a"},
         {}, {}, "ok"},
        {"adapter way fails over", {"a", "b"}, {}, {{"0:a", "adapter"}, {"0:a/a", "switch"}, {"0:b", "ok"}}, {},
         {"0:a", "0:a/a", "0:b"}, {}, {}, "ok"},
        {"cooling candidate skipped", {"a", "b"}, {"a"}, {{"0:b", "ok"}}, {}, {"0:b"}, {}, {"a"}, "ok"},
    };
}

TEST_F(PassLoop, ChatCompletions) {
    std::vector<Row> rows = common_rows();
    rows.push_back({"auth ends the request and cools the key", {"a", "b"}, {}, {{"0:a", "auth"}}, {}, {"0:a"}, {},
                    {"a"}, kind(gw::NoticeKind::Auth)});
    rows.push_back({"all cooling waits for the shortest cooldown", {"a"}, {"a"}, {{"1:a", "ok"}}, {}, {"1:a"},
                    {20000}, {}, "ok"});
    for (const Row& row : rows) run(gw::chat_pass_policy, row);
}

TEST_F(PassLoop, Responses) {
    std::vector<Row> rows = common_rows();
    rows.push_back({"auth ends the request, no cooldown", {"a", "b"}, {}, {{"0:a", "auth"}}, {}, {"0:a"}, {}, {},
                    kind(gw::NoticeKind::Auth)});
    rows.push_back({"all cooling waits for the shortest cooldown", {"a"}, {"a"}, {{"1:a", "ok"}}, {}, {"1:a"},
                    {20000}, {}, "ok"});
    for (const Row& row : rows) run(gw::responses_pass_policy, row);
}

TEST_F(PassLoop, Messages) {
    std::vector<Row> rows = common_rows();
    rows.push_back({"auth ends the request, no cooldown", {"a", "b"}, {}, {{"0:a", "auth"}}, {}, {"0:a"}, {}, {},
                    kind(gw::NoticeKind::Auth)});
    rows.push_back({"all cooling gives up at once", {"a"}, {"a"}, {{"1:a", "ok"}}, {}, {}, {}, {"a"},
                    kind(gw::NoticeKind::UpstreamDown)});
    for (const Row& row : rows) run(gw::messages_pass_policy, row);
}

// The skip of a cooling candidate is logged on the messages path only.
TEST_F(PassLoop, CooldownSkipLogLine) {
    for (const auto* policy : {&gw::chat_pass_policy, &gw::responses_pass_policy, &gw::messages_pass_policy}) {
        core::log::CaptureSink capture;
        run(*policy, {"skip", {"a", "b"}, {"a"}, {{"0:b", "ok"}}, {}, {"0:b"}, {}, {"a"}, "ok"});
        const bool logged = !capture.find(core::log::Level::Warn, "provider 处于熔断冷却期，跳过").empty();
        EXPECT_EQ(logged, policy == &gw::messages_pass_policy);
    }
}

}  // namespace
