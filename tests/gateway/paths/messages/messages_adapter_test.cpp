// Messages requests served through chat-completions providers, end to end against the fake
// upstream: the converted request, streamed and whole answers, tool turns, fail-over.

#include <gtest/gtest.h>

#include "core/log/capture.hpp"
#include "gateway/accounting/notices.hpp"
#include "gateway/support/messages_support.hpp"

namespace {

using vorn::test::chat_answer_json;
using vorn::test::chat_stream;
using vorn::test::event_names;
using vorn::test::MessagesGateway;
using vorn::test::parse_events;
using vorn::test::ScriptedResponse;
namespace json = vorn::core::json;

constexpr std::string_view streamed_request = R"({
  "model": "claude-sonnet-4",
  "max_tokens": 1024,
  "stream": true,
  "system": "be brief",
  "messages": [{"role": "user", "content": "hi"}],
  "tools": [{"name": "read_file", "description": "read", "input_schema": {"type": "object"}}],
  "tool_choice": {"type": "tool", "name": "read_file"}
})";

TEST(MessagesAdapter, StreamedRequestIsConvertedAndAnswerRelayedAsAnthropicEvents) {
    MessagesGateway m;
    m.use({m.g.upstream_provider("p1", "up-model")});
    m.g.upstream.push(ScriptedResponse::sse(chat_stream({
        R"({"id":"c1","model":"up-model","choices":[{"index":0,"delta":{"role":"assistant","content":"Hel"}}]})",
        R"({"id":"c1","model":"up-model","choices":[{"index":0,"delta":{"content":"lo"}}]})",
        R"({"id":"c1","model":"up-model","choices":[{"index":0,"delta":{"tool_calls":[{"index":0,"id":"call_9","type":"function","function":{"name":"read_file","arguments":"{\"path\":\"a\"}"}}]}}]})",
        R"({"id":"c1","model":"up-model","choices":[{"index":0,"delta":{},"finish_reason":"tool_calls"}]})",
        R"({"id":"c1","model":"up-model","choices":[],"usage":{"prompt_tokens":31,"completion_tokens":9}})",
        "[DONE]",
    })));

    auto answer = m.post(std::string(streamed_request), {{"user-agent", "claude-cli/1.0"}, {"x-api-key", "mint-proxy-tok"}});
    ASSERT_EQ(answer.status, 200);
    EXPECT_EQ(answer.headers.get_or("content-type", ""), "text/event-stream; charset=utf-8");
    // The keep-alive answer's head, not the inner event-stream answer's.
    EXPECT_EQ(answer.headers.get_or("cache-control", ""), "no-cache");
    EXPECT_NE(answer.headers.get_or("connection", ""), "keep-alive");

    // What the upstream received.
    auto got = m.g.upstream.last_request();
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->method, "POST");
    EXPECT_EQ(got->path, "/v1/chat/completions");
    EXPECT_EQ(got->headers.get_or("authorization", ""), "Bearer sk-upstream-p1");
    EXPECT_FALSE(got->headers.contains("x-api-key"));
    EXPECT_FALSE(got->headers.contains("anthropic-version"));
    auto sent = json::parse(got->body);
    ASSERT_TRUE(sent.has_value()) << got->body;
    EXPECT_EQ(json::write_sorted(*sent), got->body) << "keys sorted, compact";
    EXPECT_EQ(sent->find("model")->as_string(), "up-model");
    EXPECT_EQ(sent->pointer("/stream_options/include_usage")->as_bool(), true);
    EXPECT_EQ(json::write_sorted(*sent->find("tool_choice")), R"({"function":{"name":"read_file"},"type":"function"})");
    EXPECT_EQ(sent->pointer("/messages/0/role")->as_string(), "system");

    // What the client received.
    auto events = parse_events(answer.body);
    auto names = event_names(events);
    ASSERT_FALSE(names.empty()) << answer.body;
    EXPECT_EQ(names.front(), "message_start");
    EXPECT_EQ(names.back(), "message_stop");
    EXPECT_EQ(events.front().data.pointer("/message/model")->as_string(), "claude-sonnet-4");
    std::string text;
    const json::Value* usage = nullptr;
    const json::Value* tool = nullptr;
    for (const auto& e : events) {
        if (const auto* t = e.data.pointer("/delta/text")) text += t->as_string();
        if (e.name == "content_block_start" && e.data.pointer("/content_block/type")->as_string() == "tool_use")
            tool = e.data.find("content_block");
        if (e.name == "message_delta") usage = e.data.find("usage");
    }
    EXPECT_EQ(text, "Hello");
    ASSERT_NE(tool, nullptr) << answer.body;
    EXPECT_EQ(tool->find("name")->as_string(), "read_file");
    EXPECT_EQ(m.g.upstream.request_count(), 1u);
    ASSERT_NE(usage, nullptr) << answer.body;
    EXPECT_EQ(*usage->find("input_tokens")->as_u64(), 31u);
    EXPECT_EQ(*usage->find("output_tokens")->as_u64(), 9u);
    EXPECT_EQ(answer.body.find("[DONE]"), std::string::npos);
}

TEST(MessagesAdapter, WholeAnswerCarriesTheClientsModel) {
    MessagesGateway m;
    m.use({m.g.upstream_provider("p1", "up-model")});
    m.g.upstream.push(ScriptedResponse::json(200, chat_answer_json("hello there")));

    auto answer = m.post(R"({"model":" claude-haiku ","max_tokens":64,"messages":[{"role":"user","content":"hi"}]})");
    ASSERT_EQ(answer.status, 200);
    EXPECT_EQ(answer.headers.get_or("content-type", ""), "application/json");
    auto v = json::parse(answer.body);
    ASSERT_TRUE(v.has_value()) << answer.body;
    EXPECT_EQ(v->find("type")->as_string(), "message");
    EXPECT_EQ(v->find("model")->as_string(), "claude-haiku");
    EXPECT_EQ(v->pointer("/content/0/text")->as_string(), "hello there");
    EXPECT_EQ(v->find("stop_reason")->as_string(), "end_turn");
    EXPECT_EQ(*v->pointer("/usage/input_tokens")->as_u64(), 12u);
    EXPECT_EQ(*v->pointer("/usage/output_tokens")->as_u64(), 5u);

    auto sent = json::parse(m.g.upstream.last_request()->body).value();
    EXPECT_TRUE(sent.find("stream") == nullptr || !sent.find("stream")->as_bool());
    EXPECT_EQ(sent.find("stream_options"), nullptr);
}

TEST(MessagesAdapter, JsonAnswerToAStreamedRequestIsSentAsEvents) {
    MessagesGateway m;
    m.use({m.g.upstream_provider("p1", "up-model")});
    m.g.upstream.push(ScriptedResponse::json(200, chat_answer_json("as events")));

    auto answer = m.post(R"({"model":"c","stream":true,"messages":[{"role":"user","content":"hi"}]})");
    ASSERT_EQ(answer.status, 200);
    auto names = event_names(parse_events(answer.body));
    ASSERT_GE(names.size(), 4u) << answer.body;
    EXPECT_EQ(names.front(), "message_start");
    EXPECT_EQ(names.back(), "message_stop");
}

TEST(MessagesAdapter, ToolTurnIsOrderedForAStrictUpstream) {
    MessagesGateway m;
    m.use({m.g.upstream_provider("p1", "up-model")});
    m.g.upstream.push(ScriptedResponse::json(200, chat_answer_json("done")));

    auto answer = m.post(R"({"model":"c","max_tokens":100,"messages":[
      {"role":"user","content":"read the file"},
      {"role":"assistant","content":[{"type":"text","text":"reading"},
        {"type":"tool_use","id":"toolu_1","name":"read_file","input":{"path":"a.txt"}}]},
      {"role":"user","content":[{"type":"text","text":"and then summarise"},
        {"type":"tool_result","tool_use_id":"toolu_1","content":"file text"}]}],
      "tools":[{"name":"read_file","input_schema":{"type":"object"}}]})");
    ASSERT_EQ(answer.status, 200);

    auto sent = json::parse(m.g.upstream.last_request()->body).value();
    const auto& messages = sent.find("messages")->as_array();
    std::vector<std::string> roles;
    for (const auto& msg : messages) roles.push_back(msg.find("role")->as_string());
    EXPECT_EQ(roles, (std::vector<std::string>{"user", "assistant", "tool", "user"})) << m.g.upstream.last_request()->body;
    EXPECT_EQ(messages[1].pointer("/tool_calls/0/id")->as_string(), "toolu_1");
    EXPECT_EQ(messages[1].pointer("/tool_calls/0/function/name")->as_string(), "read_file");
    EXPECT_EQ(messages[2].find("tool_call_id")->as_string(), "toolu_1");
    EXPECT_EQ(messages[3].find("content")->as_string(), "and then summarise");
}

TEST(MessagesAdapter, FailedAnswersFailOverToTheNextProvider) {
    const std::vector<std::pair<std::string, ScriptedResponse>> firsts = {
        {"error body with 200", ScriptedResponse::json(200, R"({"error":{"message":"overloaded","code":503}})")},
        {"server error", ScriptedResponse::json(500, R"({"error":{"message":"boom"}})")},
        {"error chunk in a stream",
         ScriptedResponse::sse(chat_stream({R"({"error":{"message":"upstream busy","code":429}})"}))},
        // Streams that end with no content, no tool call and no usage: never an empty success.
        {"stream of unreadable data", ScriptedResponse::sse(chat_stream({"not json", R"({"choices":)", "[DONE]"}))},
        {"stream of a bare role and a finish",
         ScriptedResponse::sse(chat_stream({R"({"choices":[{"index":0,"delta":{"role":"assistant"}}]})",
                                            R"({"choices":[{"index":0,"delta":{},"finish_reason":"stop"}],"usage":{"prompt_tokens":0,"completion_tokens":0}})",
                                            "[DONE]"}))},
        {"stream without data", ScriptedResponse::sse({{std::chrono::milliseconds(0), ": nothing\n\n"}})},
        {"error chunk after unreadable data",
         ScriptedResponse::sse(chat_stream({"not json", R"({"error":{"message":"upstream busy","code":429}})"}))},
    };
    for (const auto& [label, first] : firsts) {
        SCOPED_TRACE(label);
        MessagesGateway m;
        m.use({m.g.upstream_provider("p1", "m1"), m.g.upstream_provider("p2", "m2")});
        m.g.upstream.push(first);
        m.g.upstream.push(ScriptedResponse::json(200, chat_answer_json("from second")));
        auto answer = m.post(R"({"model":"c","messages":[{"role":"user","content":"hi"}]})");
        ASSERT_EQ(answer.status, 200);
        auto v = json::parse(answer.body);
        ASSERT_TRUE(v.has_value()) << answer.body;
        EXPECT_EQ(v->pointer("/content/0/text")->as_string(), "from second");
        auto reqs = m.g.upstream.requests();
        ASSERT_EQ(reqs.size(), 2u);
        EXPECT_EQ(json::parse(reqs[1].body)->find("model")->as_string(), "m2");
    }
}

TEST(MessagesAdapter, AStreamWithOnlyUsageIsAnAnswer) {
    MessagesGateway m;
    m.use({m.g.upstream_provider("p1", "m1"), m.g.upstream_provider("p2", "m2")});
    m.g.upstream.push(ScriptedResponse::sse(chat_stream({
        R"({"choices":[{"index":0,"delta":{"role":"assistant"},"finish_reason":"stop"}],"usage":{"prompt_tokens":7,"completion_tokens":0}})",
        "[DONE]",
    })));
    auto answer = m.post(R"({"model":"c","stream":true,"messages":[{"role":"user","content":"hi"}]})");
    ASSERT_EQ(answer.status, 200);
    auto names = event_names(parse_events(answer.body));
    ASSERT_FALSE(names.empty()) << answer.body;
    EXPECT_EQ(names.back(), "message_stop") << answer.body;
    EXPECT_EQ(m.g.upstream.request_count(), 1u);
}

TEST(MessagesAdapter, EveryProviderFailingGivesTheAnthropicNotice) {
    for (bool stream : {false, true}) {
        SCOPED_TRACE(stream ? "stream" : "json");
        MessagesGateway m;
        m.use({m.g.upstream_provider("p1", "m1"), m.g.upstream_provider("p2", "m2")});
        m.g.upstream.push(ScriptedResponse::json(503, R"({"error":{"message":"down"}})").repeating());
        std::string body = R"({"model":"claude-x","messages":[{"role":"user","content":"hi"}])";
        body += stream ? R"(,"stream":true})" : "}";
        auto answer = m.post(body);
        ASSERT_EQ(answer.status, 200);
        auto text = std::string(vorn::gateway::notice_text(vorn::gateway::NoticeKind::UpstreamDown));
        if (stream) {
            EXPECT_EQ(answer.body, vorn::gateway::notice_messages_stream("claude-x", text));
        } else {
            EXPECT_EQ(answer.body, json::write_sorted(vorn::gateway::notice_messages_json("claude-x", text)));
        }
        EXPECT_EQ(m.g.upstream.request_count(), 2u);
    }
}

TEST(MessagesAdapter, RejectedKeyEndsWithTheAuthNotice) {
    MessagesGateway m;
    m.use({m.g.upstream_provider("p1", "m1"), m.g.upstream_provider("p2", "m2")});
    m.g.upstream.push(ScriptedResponse::json(401, R"({"error":{"message":"bad key"}})"));
    auto answer = m.post(R"({"model":"claude-x","messages":[{"role":"user","content":"hi"}]})");
    ASSERT_EQ(answer.status, 200);
    auto text = std::string(vorn::gateway::notice_text(vorn::gateway::NoticeKind::Auth));
    EXPECT_EQ(answer.body, json::write_sorted(vorn::gateway::notice_messages_json("claude-x", text)));
    EXPECT_EQ(m.g.upstream.request_count(), 1u);
}

}  // namespace

namespace {

TEST(MessagesAdapter, AnswerWithoutToolCallIsAskedForAgain) {
    constexpr std::string_view with_tools =
        R"({"model":"c","messages":[{"role":"user","content":"read a"}],"tools":[{"name":"read_file","input_schema":{"type":"object"}}]})";
    const std::string tool_answer =
        R"({"choices":[{"index":0,"message":{"role":"assistant","content":null,"tool_calls":[{"id":"call_1","type":"function","function":{"name":"read_file","arguments":"{}"}}]},"finish_reason":"tool_calls"}],"usage":{"prompt_tokens":4,"completion_tokens":2}})";
    {
        MessagesGateway m;
        m.use({m.g.upstream_provider("p1", "m1")});
        m.g.upstream.push(ScriptedResponse::json(200, chat_answer_json("I would read it")));
        m.g.upstream.push(ScriptedResponse::json(200, tool_answer));
        auto answer = m.post(std::string(with_tools));
        auto v = json::parse(answer.body);
        ASSERT_TRUE(v.has_value()) << answer.body;
        EXPECT_EQ(v->find("stop_reason")->as_string(), "tool_use");
        EXPECT_EQ(v->pointer("/content/0/name")->as_string(), "read_file");
        EXPECT_EQ(m.g.upstream.request_count(), 2u);
    }
    {
        // Without the tool-text retry the first text is handed back.
        MessagesGateway m;
        auto p = m.g.upstream_provider("p1", "m1");
        p.tool_text_retry_enabled = false;
        m.use({p});
        m.g.upstream.push(ScriptedResponse::json(200, chat_answer_json("I would read it")));
        auto answer = m.post(std::string(with_tools));
        auto v = json::parse(answer.body);
        ASSERT_TRUE(v.has_value()) << answer.body;
        EXPECT_EQ(v->pointer("/content/0/text")->as_string(), "I would read it");
        EXPECT_EQ(m.g.upstream.request_count(), 1u);
    }
}

TEST(MessagesAdapter, FailingPassesWaitWithinTheBudgetThenGiveUp) {
    vorn::core::log::CaptureSink capture;
    MessagesGateway m;
    m.use({m.g.upstream_provider("p1", "m1")}, [](vorn::routing::AppConfig& cfg) {
        cfg.upstream_retry_budget_ms = 300;
        cfg.upstream_retry_single_ms = 100;
    });
    m.g.upstream.push(ScriptedResponse::json(503, R"({"error":{"message":"busy"}})").repeating());
    auto answer = m.post(R"({"model":"claude-x","messages":[{"role":"user","content":"hi"}]})");
    ASSERT_EQ(answer.status, 200);
    EXPECT_NE(answer.body.find("msg_vorn_notice"), std::string::npos) << answer.body;
    // Waits of 100 and 100 ms, then what the failed attempts left of the last 100 ms: four
    // passes, one attempt each.
    EXPECT_EQ(m.g.upstream.request_count(), 4u);
    auto waits = capture.find(vorn::core::log::Level::Info, "上游失败，同一次请求内等待后重试");
    ASSERT_EQ(waits.size(), 3u);
    EXPECT_EQ(std::get<std::uint64_t>(*waits[0].field("wait_ms")), 100u);
    EXPECT_LT(std::get<std::uint64_t>(*waits[2].field("wait_ms")), 100u) << "the attempts' time is counted";
}

TEST(MessagesAdapter, UpstreamBreakAfterCommitEndsTheStreamWithAnErrorEvent) {
    MessagesGateway m;
    m.use({m.g.upstream_provider("p1", "m1"), m.g.upstream_provider("p2", "m2")});
    const std::string first =
        "data: " + std::string(R"({"choices":[{"index":0,"delta":{"role":"assistant","content":"partial"}}]})") + "\n\n";
    auto script = ScriptedResponse::sse({{std::chrono::milliseconds(0), first},
                                         {std::chrono::milliseconds(50), "data: {\"choices\":[{\"index\":0,\"delta\":"}});
    script.drop_after = first.size() + 10;
    m.g.upstream.push(script);
    auto answer = m.post(R"({"model":"c","stream":true,"messages":[{"role":"user","content":"hi"}]})");
    ASSERT_EQ(answer.status, 200);
    auto names = event_names(parse_events(answer.body));
    ASSERT_FALSE(names.empty()) << answer.body;
    EXPECT_EQ(names.front(), "message_start");
    EXPECT_EQ(names.back(), "error") << answer.body;
    EXPECT_NE(answer.body.find("partial"), std::string::npos);
    // Committed: the second provider is not tried.
    EXPECT_EQ(m.g.upstream.request_count(), 1u);
}

}  // namespace
