/*
 * Checks what the gateway keeps after a request has finished. One test feeds two failures and then
 * a success for the same provider into a health map, with a manual clock supplying the times. The
 * other turns a successful and a failed request into the latest-proxy entry, the traffic record
 * and the log event, and compares all three. Both start from the same candidate provider, whose id
 * and model name also form the health key.
 */
#include <gtest/gtest.h>

#include "core/http/client.hpp"

#include "core/time/clock.hpp"
#include "gateway/paths/attempt/failure_class.hpp"
#include "core/log/capture.hpp"
#include "gateway/server/request_outcome.hpp"

namespace gw = vorn::gateway;
namespace plog = vorn::core::log;
namespace routing = vorn::routing;
using namespace std::chrono_literals;

namespace {

routing::ProviderConfig candidate() {
    routing::ProviderConfig p;
    p.id = "p1";
    p.name = "Provider One";
    p.model_name = "m-big";
    return p;
}

TEST(BudgetOutcome, MemberHealthFailuresAndSuccess) {
    vorn::core::time::ManualClock clock;
    routing::MemberHealthMap health;
    const auto c = candidate();
    EXPECT_EQ(gw::member_key("box", c), "box::p1::m-big");
    const std::string transport = gw::failure_debug_text(gw::classify_transport_failure(vorn::core::http::ErrorKind::Timeout));
    gw::note_member_failure(health, "box", 0, c, transport, clock.steady_now());
    clock.advance(5ms);
    gw::note_member_failure(health, "box", 0, c, gw::status_failure_text(503, "busy"), clock.steady_now());
    auto h = routing::member_health(health, "box::p1::m-big");
    // Both failures land on one entry, and the later text replaces the earlier one. The cooldown
    // runs from the second failure: it ends 1 ms after it, or 6 ms after the first, and not after
    // the 2s named in the transport text.
    EXPECT_EQ(h.consecutive_failures, 2u);
    EXPECT_EQ(h.last_error, "HTTP 503 busy");
    EXPECT_EQ(h.cooldown_end, clock.steady_now() + 1ms);
    gw::note_member_success(health, "box", c, 120);
    // h is a copy, so the entry has to be read again to see the success. The success stores the
    // latency of 120 and clears the error, the cooldown and the failure count.
    h = routing::member_health(health, "box::p1::m-big");
    EXPECT_EQ(h, (routing::MemberHealth{120, std::nullopt, std::nullopt, 0}));
    EXPECT_EQ(transport, "Retryable { retry_after: 2s, reason: Unavailable }");
}

TEST(BudgetOutcome, OutcomeRecordsAndLogs) {
    plog::CaptureSink logs;
    const auto c = candidate();
    const vorn::core::http::Headers inbound = {{"User-Agent", "claude-cli/2.0 (external)"}};
    const auto now = vorn::core::time::from_ms(1'741'334'400'000);
    const auto first = gw::record_request_outcome(
        {"r-1", c, "v1/messages", gw::proxy_mode::anthropic_native, 0, 340, inbound, true, true}, now);
    EXPECT_EQ(first.latest, (gw::LastProxy{"p1", "Provider One", "v1/messages", "claude-cli/2.0",
                                             "anthropic_native", now, false, true}));
    // The traffic record keeps the whole User-Agent, while the latest entry and the log carry only
    // its first word.
    EXPECT_EQ(first.traffic.client, "claude-cli/2.0 (external)");
    EXPECT_EQ(first.traffic.provider, "Provider One");
    EXPECT_EQ(first.traffic.model, "m-big");
    EXPECT_EQ(first.traffic.latency_ms, 340u);
    EXPECT_TRUE(first.traffic.success);
    const auto ok = logs.find(plog::Level::Info, "inbound request ok");
    ASSERT_EQ(ok.size(), 1u);
    EXPECT_EQ(*ok[0].field("failover"), plog::FieldValue(false));
    EXPECT_EQ(*ok[0].field("client"), plog::FieldValue(std::string("claude-cli/2.0")));

    const auto second = gw::record_request_outcome(
        {"r-2", c, "v1/responses", gw::proxy_mode::chat_completions_adapter, 1, 10, vorn::core::http::Headers{}, false, false},
        now);
    // The 1 passed where the first request had 0 is what marks a failover. Without a User-Agent
    // the latest entry shows the default label, but the traffic client stays empty.
    EXPECT_TRUE(second.latest.failover);
    EXPECT_EQ(second.latest.client, "本地客户端");
    EXPECT_EQ(second.traffic.client, "");
    const auto failed = logs.find(plog::Level::Warn, "inbound request failed (non-2xx upstream)");
    ASSERT_EQ(failed.size(), 1u);
    // The failure event carries no failover field, although this request was one. The success
    // event has the field even when it is false.
    EXPECT_EQ(failed[0].field("failover"), nullptr);
}

}  // namespace
