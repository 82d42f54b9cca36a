// Tool-call checks on requests and answers, the peek that stops at the first tool call, its
// replay, and the retry limits.
#include <gtest/gtest.h>

#include "gateway/support/relay_support.hpp"
#include "gateway/accounting/tool_check.hpp"

namespace gw = vorn::gateway;
namespace t = vorn::test;
namespace http = vorn::core::http;

namespace {

TEST(ToolCheck, RequestsWithTools) {
    EXPECT_TRUE(gw::body_has_tools(R"({"tools":[{"type":"function"}]})"));
    for (const char* no : {R"({"tools":[]})", R"({"tools":"x"})", R"({"model":"m"})", "not json"})
        EXPECT_FALSE(gw::body_has_tools(no)) << no;
}

TEST(ToolCheck, StreamTextTable) {
    struct Case {
        std::string text;
        bool has;
    };
    const Case cases[] = {
        {"data: {\"choices\":[{\"delta\":{\"tool_calls\":[{\"index\":0}]}}]}\n\n", true},
        {"data: {\"choices\":[{\"finish_reason\":\"tool_calls\",\"delta\":{}}]}", true},  // last line without LF
        {"data:{\"choices\":[{\"message\":{\"tool_calls\":[{}]}}]}\r\n", true},
        {"data: {\"choices\":[{\"delta\":{\"tool_calls\":[]}}]}\n\n", false},
        {"DATA: {\"choices\":[{\"finish_reason\":\"tool_calls\"}]}\n", false},
        {"data:[DONE]\ndata: [DONE]\n", false},
        {"data: {\"choices\":[{\"delta\":{\"content\":\"tool_calls\"}}]}\n", false},
        {"data: {\"choices\":[{\"delta\":{\"\\u0074ool_calls\":[1]}}]}\n", true},  // escaped key
        {"data: {\"choices\":[]}\n: tool_calls\n", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(gw::sse_text_has_tool_call(c.text), c.has) << c.text;
        // The incremental scanner agrees at every split.
        for (std::size_t cut = 0; cut <= c.text.size(); ++cut) {
            gw::ToolCallScanner s;
            s.feed(std::string_view(c.text).substr(0, cut));
            s.feed(std::string_view(c.text).substr(cut));
            ASSERT_EQ(s.seen(), c.has) << c.text << " cut " << cut;
        }
    }
}

TEST(ToolCheck, WholeAnswerTable) {
    struct Case {
        const char* body;
        bool lacks;
    };
    const Case cases[] = {
        {R"({"choices":[{"message":{"content":"text only"}}]})", true},
        {R"({"choices":[{"message":{"tool_calls":[]}}]})", true},
        {R"({"choices":[{"message":{"tool_calls":[{"id":"1"}]}}]})", false},
        {R"({"choices":[{"finish_reason":"tool_calls","message":{}}]})", false},
        {R"({"error":"x"})", false},
        {"not json", false},
    };
    for (const Case& c : cases) EXPECT_EQ(gw::json_answer_lacks_tool_call(c.body), c.lacks) << c.body;
}

TEST(ToolCheck, RetryPlanTable) {
    struct Case {
        bool free;
        std::size_t position;
        std::size_t count;
        bool enabled;
        std::uint32_t extra;
        std::optional<std::uint32_t> rule;
        gw::ToolRetryPlan plan;
    };
    const Case cases[] = {
        {true, 0, 11, false, 0, std::nullopt, {3, true}},
        {true, 1, 11, false, 0, std::nullopt, {2, true}},
        {true, 2, 11, false, 0, std::nullopt, {1, false}},
        {true, 3, 11, false, 0, std::nullopt, {0, false}},
        {true, 0, 1, false, 0, std::nullopt, {3, false}},
        {false, 0, 3, false, 9, 9u, {1, false}},
        {false, 0, 3, true, 0, std::nullopt, {2, false}},
        {false, 0, 3, true, 3, std::nullopt, {4, false}},
        {false, 0, 3, true, 3, 0u, {2, false}},
        {false, 0, 3, true, 0, 7u, {6, false}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(gw::tool_call_retry_plan(c.free, c.position, c.count, c.enabled, c.extra, c.rule), c.plan)
            << c.free << " " << c.position << " " << c.extra;
}

class PeekTest : public ::testing::Test {
protected:
    void SetUp() override { rt.start(); }
    vorn::core::Runtime rt{2};
};

TEST_F(PeekTest, StopsAtTheFirstToolCallChunkAndTheReplayYieldsEveryByte) {
    const std::vector<std::string> chunks = {
        "data: {\"model\":\"up\",\"choices\":[{\"delta\":{\"role\":\"assistant\"}}]}\n\n",
        "data: {\"model\":\"up\",\"choices\":[{\"delta\":{\"tool_ca",  // the call split over two chunks
        "lls\":[{\"index\":0,\"id\":\"call_1\"}]}}]}\n\n",
        "data: {\"model\":\"up\",\"choices\":[{\"delta\":{},\"finish_reason\":\"tool_calls\"}]}\n\n",
        "data: [DONE]\n\n",
    };
    int reads = 0;
    std::vector<t::ScriptedBody::Step> steps(chunks.begin(), chunks.end());
    auto peeked = rt.block_on(gw::peek_stream_for_tool_call(t::scripted(steps, &reads)));
    ASSERT_TRUE(peeked);
    EXPECT_TRUE(peeked->tool_call_seen);
    EXPECT_EQ(peeked->chunks, (std::vector<std::string>{chunks[0], chunks[1], chunks[2]}));
    EXPECT_EQ(reads, 3);
    ASSERT_TRUE(peeked->rest);

    auto answer = gw::replay_peeked_stream(std::move(*peeked), gw::make_usage_account({}), "mine");
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.headers.get_or("content-type", ""), "text/event-stream; charset=utf-8");
    EXPECT_EQ(answer.headers.get_or("cache-control", ""), "no-cache");
    std::string got = t::drain(rt, *answer.body).joined();
    // The relay writes each rewritten event with sorted keys.
    EXPECT_EQ(got,
              "data: {\"choices\":[{\"delta\":{\"role\":\"assistant\"}}],\"model\":\"mine\"}\n\n"
              "data: {\"choices\":[{\"delta\":{\"tool_calls\":[{\"id\":\"call_1\",\"index\":0}]}}],\"model\":\"mine\"}\n\n"
              "data: {\"choices\":[{\"delta\":{},\"finish_reason\":\"tool_calls\"}],\"model\":\"mine\"}\n\n"
              "data: [DONE]\n\n");
}

TEST_F(PeekTest, AStreamWithoutToolCallsIsBufferedWholeAndErrorsAreReturned) {
    const std::vector<std::string> chunks = {"data: {\"choices\":[{\"delta\":{\"content\":\"a\"}}]}\n\n",
                                             "data: [DONE]\n\n"};
    auto peeked = rt.block_on(gw::peek_stream_for_tool_call(t::chunked(chunks)));
    ASSERT_TRUE(peeked);
    EXPECT_FALSE(peeked->tool_call_seen);
    EXPECT_FALSE(peeked->rest);
    EXPECT_EQ(peeked->chunks, chunks);
    // Handed back unchanged when no model is in it.
    auto answer = gw::replay_peeked_stream(std::move(*peeked), gw::make_usage_account({}), "mine");
    EXPECT_EQ(t::drain(rt, *answer.body).joined(), chunks[0] + chunks[1]);

    auto failed = rt.block_on(gw::peek_stream_for_tool_call(
        t::scripted({chunks[0], http::ClientError{http::ErrorKind::Body, "cut"}})));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message, "cut");

    auto whole = rt.block_on(gw::read_json_answer_for_tool_call(
        t::chunked({R"({"choices":[{"message":)", R"({"content":"x"}}]})"})));
    ASSERT_TRUE(whole);
    EXPECT_FALSE(whole->tool_call_seen);
    EXPECT_EQ(whole->chunks, std::vector<std::string>{R"({"choices":[{"message":{"content":"x"}}]})"});
}

}  // namespace
