// One accounting object per answer: each ledger (traffic, pool key, client key) counted once,
// whatever the shape of the usage reports and however many relays observe the answer.
#include <gtest/gtest.h>

#include "core/log/capture.hpp"
#include "gateway/server/key_report.hpp"
#include "gateway/accounting/relay.hpp"
#include "gateway/support/relay_support.hpp"
#include "gateway/accounting/usage_account.hpp"
#include "gateway/accounting/usage_tasks.hpp"
#include "gateway/server/state_access.hpp"

namespace gw = vorn::gateway;
namespace t = vorn::test;
namespace vlog = vorn::core::log;

namespace {

class UsageAccountTest : public ::testing::Test {
protected:
    void SetUp() override { rt.start(); }

    gw::AccountingInputs inputs() {
        gw::AccountingInputs in;
        in.request_id = "r-1";
        in.state = state;
        in.client_label = "claude-cli/1.0";
        in.channel_label = "channel";
        in.key = gw::KeyIdentity{std::string(t::pool_provider), std::string(t::pool_key)};
        in.client = std::make_shared<const gw::ClientIdentity>(
            gw::ClientIdentity{std::string(t::client_key), "claude-cli/1.0", "127.0.0.1", "r-1"});
        return in;
    }

    vorn::core::Runtime rt{2};
    gw::GatewayState state = t::usage_state(rt);
};

std::string data(std::string_view json) { return "data: " + std::string(json) + "\n\n"; }

TEST_F(UsageAccountTest, EachLedgerCountsAnAnswerOnce) {
    struct Case {
        const char* name;
        std::vector<std::string> chunks;
        std::uint64_t in;
        std::uint64_t out;
        bool two_layers = false;
    };
    const std::vector<Case> cases = {
        {"chat include_usage: only the final usage chunk",
         {data(R"({"choices":[{"delta":{"content":"hi"},"index":0}],"model":"up"})"),
          data(R"({"choices":[{"delta":{},"finish_reason":"stop","index":0}],"model":"up"})"),
          data(R"({"choices":[],"model":"up","usage":{"prompt_tokens":10,"completion_tokens":20}})"),
          "data: [DONE]\n\n"},
         10, 20},
        {"a cumulative report repeated",
         {data(R"({"usage":{"prompt_tokens":10,"completion_tokens":5}})"),
          data(R"({"usage":{"prompt_tokens":10,"completion_tokens":5}})"),
          data(R"({"usage":{"prompt_tokens":10,"completion_tokens":8}})")},
         10, 8},
        {"native Anthropic: message start then growing output",
         {"event: message_start\n" + data(R"({"type":"message_start","message":{"model":"up","usage":{"input_tokens":100,"output_tokens":1}}})"),
          "event: message_delta\n" + data(R"({"type":"message_delta","usage":{"output_tokens":5}})"),
          "event: message_delta\n" + data(R"({"type":"message_delta","usage":{"output_tokens":20}})"),
          "event: message_delta\n" + data(R"({"type":"message_delta","usage":{"output_tokens":40}})"),
          "event: message_stop\n" + data(R"({"type":"message_stop"})")},
         100, 40},
        {"two relays over one answer",
         {data(R"({"model":"up","usage":{"prompt_tokens":7,"completion_tokens":3}})")}, 7, 3, true},
        {"a usage event split over chunks",
         {"data: {\"usage\":{\"prompt_", "tokens\":2,\"completion_tokens\":9}}\n", "\n"}, 2, 9},
        {"a JSON answer", {R"({"model":"up","usage":)", R"({"input_tokens":4,"output_tokens":6}})"}, 4, 6},
        {"an event the parse refuses counts nothing",
         {data(R"({"usage":{"prompt_tokens":3,"completion_tokens":4},"x":1e999})"),
          data(R"({"model":"up","usage":{"prompt_tokens":3,"completion_tokens":4},"x":[-1E400]})")},
         0, 0},
        {"usage under escaped keys",
         {data(R"({"model":"up","us\u0061ge":{"prompt_tokens":5,"completion_tokens":1}})"),
          data(R"({"us\u0061ge":{"prompt_tokens":5,"completion_tokens":2}})"),
          data(R"({"model":"up","m\u0065ssage":{"usage":{"input_tokens":6}}})")},
         6, 2},
    };
    std::uint64_t traffic_in = 0;
    std::uint64_t traffic_out = 0;
    std::uint64_t tokens = 0;
    for (const Case& c : cases) {
        auto account = gw::make_usage_account(inputs());
        gw::BodyPtr body = gw::model_rewrite_relay(t::chunked(c.chunks), account, "mine");
        if (c.two_layers) body = gw::usage_observer_body(std::move(body), account);
        auto drained = t::drain(rt, *body);
        EXPECT_FALSE(drained.error) << c.name;
        EXPECT_EQ(account->counted(), (gw::UsageInfo{c.in, c.out, false})) << c.name;
        ASSERT_TRUE(t::wait_for_usage_tasks());
        traffic_in += c.in;
        traffic_out += c.out;
        tokens += c.in + c.out;
        auto view = gw::traffic_view(state);
        EXPECT_EQ(view.total_input_tokens, traffic_in) << c.name;
        EXPECT_EQ(view.total_output_tokens, traffic_out) << c.name;
        EXPECT_EQ(t::pool_tokens(state), tokens) << c.name;
        EXPECT_EQ(t::client_tokens(state), tokens) << c.name;
    }
    EXPECT_TRUE(state->stores.key_pools_dirty.load());
    EXPECT_TRUE(state->stores.client_keys_dirty.load());
    ASSERT_FALSE(gw::traffic_view(state).recent_channels.empty());
    EXPECT_EQ(gw::traffic_view(state).recent_channels[0].input_tokens, traffic_in);
}

TEST_F(UsageAccountTest, EstimatesAreLoggedNeverCounted) {
    vlog::CaptureSink sink;
    auto account = gw::make_usage_account(inputs());
    auto body = gw::model_rewrite_relay(
        t::chunked({data(R"({"usage":{"input_tokens":50,"output_tokens":60,"vorn_estimated":true}})")}), account, "m");
    auto drained = t::drain(rt, *body);
    ASSERT_TRUE(t::wait_for_usage_tasks());
    EXPECT_EQ(account->counted(), (gw::UsageInfo{}));
    EXPECT_EQ(t::pool_tokens(state), 0u);
    EXPECT_EQ(gw::traffic_view(state).total_output_tokens, 0u);
    EXPECT_EQ(sink.find(vlog::Level::Debug, "usage is an estimated fallback; not counted in usage stats").size(), 1u);
    auto missing = sink.find(vlog::Level::Info, "usage missing, not counted; estimated value is log-only");
    ASSERT_EQ(missing.size(), 1u);
    EXPECT_EQ(std::get<std::uint64_t>(*missing[0].field("estimated_output_tokens")), 60u);

    // A buffered answer without usage: answered, counted nowhere, its estimate (at least 1) logged.
    sink.clear();
    auto plain = gw::make_usage_account(inputs());
    auto answer = gw::finish_buffered_chat_answer(R"({"model":"up","choices":[]})", "mine", plain);
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.headers.get_or("content-type", ""), "application/json");
    EXPECT_EQ(t::drain(rt, *answer.body).joined(), R"({"choices":[],"model":"mine"})");
    missing = sink.find(vlog::Level::Info, "usage missing, not counted; estimated value is log-only");
    ASSERT_EQ(missing.size(), 1u);
    EXPECT_EQ(std::get<std::string>(*missing[0].field("request_id")), "r-1");
    EXPECT_EQ(t::pool_tokens(state), 0u);
}

TEST_F(UsageAccountTest, RecordersMatchTrimmedKeysAndLeaveUnknownOnesAlone) {
    // The counts change no key's text nor whether it is enabled: the enabled list stays the one
    // published before them.
    const auto enabled_before = gw::enabled_client_keys(state);
    EXPECT_FALSE(gw::record_key_pool_usage(state, "p1", "other", 5));
    EXPECT_FALSE(gw::record_client_key_usage(state, "nope", "l", "ip", 5));
    EXPECT_FALSE(state->stores.key_pools_dirty.load());
    EXPECT_FALSE(state->stores.client_keys_dirty.load());
    EXPECT_TRUE(gw::record_key_pool_usage(state, "p1", "  sk-pool-key-0001\t", 5));
    EXPECT_TRUE(gw::record_client_key_usage(state, " ck-client-0001 ", "l", "ip", 6));
    EXPECT_EQ(t::pool_tokens(state), 5u);
    EXPECT_EQ(t::client_tokens(state), 6u);
    EXPECT_TRUE(state->stores.key_pools_dirty.load());
    EXPECT_TRUE(state->stores.client_keys_dirty.load());
    auto clients = state->stores.client_keys.read().keys[0].usage.clients;
    ASSERT_EQ(clients.size(), 1u);
    EXPECT_EQ(clients[0].total_tokens, 6u);
    EXPECT_EQ(clients[0].request_count, 0u);
    gw::count_client_key_request(state, "ck-client-0001", "l", "ip");
    clients = state->stores.client_keys.read().keys[0].usage.clients;
    ASSERT_EQ(clients.size(), 1u);
    EXPECT_EQ(clients[0].request_count, 1u);
    EXPECT_EQ(gw::enabled_client_keys(state), enabled_before);
}

TEST_F(UsageAccountTest, KeyReports) {
    vlog::CaptureSink sink;
    vorn::routing::ProviderConfig candidate;
    candidate.id = "p1";
    candidate.model_name = "up-model";
    candidate.api_key = "   ";
    gw::report_key_used(state, candidate, "r-1");
    EXPECT_TRUE(sink.find(vlog::Level::Info, "upstream key selected").empty());
    EXPECT_FALSE(gw::upstream_key_identity(candidate));

    candidate.api_key = " sk-pool-key-0001 ";
    gw::report_key_used(state, candidate, "r-1");
    EXPECT_EQ(t::pool_requests(state), 1u);
    auto events = sink.find(vlog::Level::Info, "upstream key selected");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(std::get<std::string>(*events[0].field("upstream_key")), "sk-p****0001");

    gw::report_key_failure(state, candidate, "  HTTP 500 " + std::string(2000, 'x'));
    auto err = t::pool_last_error(state);
    ASSERT_TRUE(err);
    EXPECT_EQ(err->size(), 300u);
    EXPECT_TRUE(err->starts_with("HTTP 500 x"));

    // A key in no pool is logged but counted nowhere.
    state->stores.key_pools_dirty = false;
    candidate.api_key = "sk-unknown-key-99";
    gw::report_key_used(state, candidate, "r-1");
    EXPECT_FALSE(state->stores.key_pools_dirty.load());
    EXPECT_EQ(t::pool_requests(state), 1u);
}

}  // namespace
