#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "adapters/anthropic_chat/stream.hpp"
#include "adapters/anthropic_chat/translator.hpp"
#include "core/json/parse.hpp"
#include "core/json/write.hpp"

namespace ac = vorn::adapters::anthropic_chat;
namespace common = vorn::adapters::common;
namespace json = vorn::core::json;

namespace {

bool is_generated_tool_id(const std::string& id) {
    const std::string prefix = "toolu_vorn_";
    if (id.rfind(prefix, 0) != 0 || id.size() < prefix.size() + 16) return false;
    for (std::size_t i = prefix.size(); i < id.size(); ++i) {
        const char c = id[i];
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) return false;
    }
    return true;
}

// One event as a short line: checks the framing ("event: T\ndata: JSON\n\n", T = JSON type,
// keys sorted) and names what the event says.
std::string summary(const std::string& event) {
    const auto nl = event.find('\n');
    EXPECT_EQ(event.rfind("event: ", 0), 0u) << event;
    EXPECT_TRUE(event.ends_with("\n\n")) << event;
    const std::string name = event.substr(7, nl - 7);
    EXPECT_EQ(event.substr(nl + 1, 6), "data: ") << event;
    const std::string data = event.substr(nl + 7, event.size() - nl - 9);
    auto v = json::parse(data);
    EXPECT_TRUE(v.has_value()) << event;
    if (!v) return "?";
    EXPECT_EQ(json::write(*v, json::Style::Sorted), data) << "keys not sorted: " << data;
    const std::string type = v->find("type")->as_string();
    EXPECT_EQ(type, name);
    auto index = [&] { return std::to_string(*v->find("index")->as_u64()); };
    if (type == "message_start") return "message_start";
    if (type == "ping") return "ping";
    if (type == "message_stop") return "message_stop";
    if (type == "content_block_stop") return "stop " + index();
    if (type == "content_block_start") {
        const auto& block = *v->find("content_block");
        const std::string kind = block.find("type")->as_string();
        if (kind != "tool_use") return "open " + index() + " " + kind;
        std::string id = block.find("id")->as_string();
        if (is_generated_tool_id(id)) id = "<generated>";
        return "open " + index() + " tool " + id + " " + block.find("name")->as_string();
    }
    if (type == "content_block_delta") {
        const auto& delta = *v->find("delta");
        const std::string kind = delta.find("type")->as_string();
        if (kind == "text_delta") return "text " + index() + " " + delta.find("text")->as_string();
        if (kind == "thinking_delta") return "think " + index() + " " + delta.find("thinking")->as_string();
        return "json " + index() + " " + delta.find("partial_json")->as_string();
    }
    if (type == "message_delta") {
        return "delta " + v->pointer("/delta/stop_reason")->as_string() + " in=" +
               std::to_string(*v->pointer("/usage/input_tokens")->as_u64()) +
               " out=" + std::to_string(*v->pointer("/usage/output_tokens")->as_u64());
    }
    if (type == "error") return "error " + v->pointer("/error/type")->as_string() + " " + v->pointer("/error/message")->as_string();
    return "unknown " + type;
}

enum class End { Finish, Fail, None };

struct StreamCase {
    const char* name;
    std::vector<std::string> data;  // each upstream event's data, in order
    End end;
    std::vector<std::string> expected;
};

std::vector<std::string> run(ac::ChatToAnthropicStream& stream, const std::vector<std::string>& data, End end) {
    ac::Events events;
    for (const auto& d : data) stream.feed(d, events);
    if (end == End::Finish) stream.finish(events);
    if (end == End::Fail) stream.fail("upstream connection reset", events);
    // Whatever comes after the end changes nothing.
    const auto before = events.size();
    stream.feed(R"({"choices":[{"delta":{"content":"late"}}]})", events);
    stream.finish(events);
    EXPECT_EQ(events.size(), before);
    std::vector<std::string> out;
    for (const auto& e : events) out.push_back(summary(e));
    return out;
}

std::string text_chunk(const std::string& t) { return R"({"choices":[{"index":0,"delta":{"content":")" + t + R"("}}]})"; }
std::string finish_chunk(const std::string& r) {
    return R"({"choices":[{"index":0,"delta":{},"finish_reason":")" + r + R"("}]})";
}
const std::string usage_chunk = R"({"choices":[],"usage":{"prompt_tokens":11,"completion_tokens":4}})";

TEST(AnthropicStream, ConvertsEventSequences) {
    const StreamCase cases[] = {
        {"an upstream that ends without data", {}, End::Finish,
         {"message_start", "delta end_turn in=0 out=0", "message_stop"}},
        {"[DONE] first", {"[DONE]"}, End::Finish, {"message_start", "delta end_turn in=0 out=0", "message_stop"}},
        {"Hello in two deltas, no usage",
         {text_chunk("Hel"), text_chunk("lo")}, End::Finish,
         {"message_start", "ping", "open 0 text", "text 0 Hel", "text 0 lo", "stop 0", "delta end_turn in=0 out=5",
          "message_stop"}},
        {"usage chunk after the finish chunk closes the message with it",
         {text_chunk("Hi"), finish_chunk("stop"), usage_chunk, "[DONE]"}, End::Finish,
         {"message_start", "ping", "open 0 text", "text 0 Hi", "stop 0", "delta end_turn in=11 out=4", "message_stop"}},
        {"usage in the finish chunk itself",
         {text_chunk("Hi"), R"({"choices":[{"delta":{"content":"!"},"finish_reason":"length"}],"usage":{"input_tokens":3,"output_tokens":9}})",
          text_chunk("ignored")},
         End::None,
         {"message_start", "ping", "open 0 text", "text 0 Hi", "text 0 !", "stop 0", "delta max_tokens in=3 out=9",
          "message_stop"}},
        {"usage before the finish sets the counts; [DONE] closes",
         {R"({"choices":[{"delta":{"content":"abc"}}],"usage":{"prompt_tokens":5,"completion_tokens":1}})", finish_chunk("stop"),
          "[DONE]"},
         End::None, {"message_start", "ping", "open 0 text", "text 0 abc", "stop 0", "delta end_turn in=5 out=1", "message_stop"}},
        {"a usage report of zeros leaves the counted characters",
         {R"({"choices":[{"delta":{"content":"日本"}}],"usage":{"prompt_tokens":0,"completion_tokens":0}})", finish_chunk("stop")},
         End::Finish,
         {"message_start", "ping", "open 0 text", "text 0 日本", "stop 0", "delta end_turn in=0 out=2", "message_stop"}},
        {"the finish reason waits for the end when no usage comes",
         {text_chunk("a"), finish_chunk("tool_calls")}, End::Finish,
         {"message_start", "ping", "open 0 text", "text 0 a", "stop 0", "delta tool_use in=0 out=1", "message_stop"}},
        {"empty and \"null\" finish reasons do not finish",
         {text_chunk("a"), finish_chunk(""), finish_chunk("null"), text_chunk("b"), usage_chunk}, End::Finish,
         {"message_start", "ping", "open 0 text", "text 0 a", "text 0 b", "stop 0", "delta end_turn in=11 out=4",
          "message_stop"}},
        {"reasoning then text: both open, the text stops first",
         {R"({"choices":[{"delta":{"reasoning_content":"hmm"}}]})", text_chunk("ok"), finish_chunk("stop")}, End::Finish,
         {"message_start", "ping", "open 0 thinking", "think 0 hmm", "open 1 text", "text 1 ok", "stop 1", "stop 0",
          "delta end_turn in=0 out=2", "message_stop"}},
        {"content given as parts",
         {R"({"choices":[{"delta":{"content":[{"type":"text","text":"x"},{"text":"y"},{"type":"image"}]}}]})"}, End::Finish,
         {"message_start", "ping", "open 0 text", "text 0 xy", "stop 0", "delta end_turn in=0 out=2", "message_stop"}},
        {"text, a tool call, then text again",
         {text_chunk("Let me look."),
          R"({"choices":[{"delta":{"tool_calls":[{"index":0,"id":"call_1","type":"function","function":{"name":"read","arguments":""}}]}}]})",
          R"({"choices":[{"delta":{"tool_calls":[{"index":0,"function":{"arguments":"{\"pa"}}]}}]})",
          R"({"choices":[{"delta":{"tool_calls":[{"index":0,"function":{"arguments":"th\":1}"}}]}}]})",
          text_chunk("more"), finish_chunk("tool_calls"), usage_chunk},
         End::Finish,
         {"message_start", "ping", "open 0 text", "text 0 Let me look.", "stop 0", "open 1 tool call_1 read",
          "json 1 {\"pa", "json 1 th\":1}", "open 2 text", "text 2 more", "stop 2", "stop 1", "delta tool_use in=11 out=4",
          "message_stop"}},
        {"two tool calls split over chunks keep their order",
         {R"({"choices":[{"delta":{"tool_calls":[{"index":0,"id":"a","function":{"name":"f","arguments":"{"}},{"index":1,"id":"b","function":{"name":"g"}}]}}]})",
          R"({"choices":[{"delta":{"tool_calls":[{"index":1,"function":{"arguments":"{}"}},{"index":0,"function":{"arguments":"}"}}]}}]})",
          finish_chunk("tool_calls")},
         End::Finish,
         {"message_start", "ping", "open 0 tool a f", "json 0 {", "open 1 tool b g", "json 1 {}", "json 0 }", "stop 0",
          "stop 1", "delta tool_use in=0 out=0", "message_stop"}},
        {"fragments before the name go out when the call starts; no id gives a generated one",
         {R"({"choices":[{"delta":{"tool_calls":[{"index":3,"function":{"arguments":"{\"q\":"}}]}}]})",
          R"({"choices":[{"delta":{"tool_calls":[{"index":3,"function":{"name":"search","arguments":"1}"}}]}}]})"},
         End::Finish,
         {"message_start", "ping", "open 0 tool <generated> search", "json 0 {\"q\":1}", "stop 0",
          "delta end_turn in=0 out=0", "message_stop"}},
        {"an id before the name waits for the name",
         {R"({"choices":[{"delta":{"tool_calls":[{"index":0,"id":"call_9"}]}}]})",
          R"({"choices":[{"delta":{"tool_calls":[{"index":0,"function":{"name":"ls","arguments":"{}"}}]}}]})"},
         End::Finish,
         {"message_start", "ping", "open 0 tool call_9 ls", "json 0 {}", "stop 0", "delta end_turn in=0 out=0",
          "message_stop"}},
        {"a call that never gets a name is handed over at the end",
         {text_chunk("x"), R"({"choices":[{"delta":{"tool_calls":[{"index":0,"id":"call_5","function":{"arguments":"{}"}}]}}]})"},
         End::Finish,
         {"message_start", "ping", "open 0 text", "text 0 x", "stop 0", "open 1 tool call_5 tool", "json 1 {}", "stop 1",
          "delta end_turn in=0 out=1", "message_stop"}},
        {"empty ids and names never replace known ones",
         {R"({"choices":[{"delta":{"tool_calls":[{"index":0,"id":"call_1","function":{"name":"","arguments":""}}]}}]})",
          R"({"choices":[{"delta":{"tool_calls":[{"index":0,"id":"","function":{"name":"edit","arguments":"{"}}]}}]})",
          R"({"choices":[{"delta":{"tool_calls":[{"index":0,"id":"","function":{"name":"","arguments":"}"}}]}}]})",
          R"({"choices":[{"delta":{"tool_calls":[{"index":0,"id":"other","function":{"name":"other"}}]}}]})"},
         End::Finish,
         {"message_start", "ping", "open 0 tool call_1 edit", "json 0 {", "json 0 }", "stop 0",
          "delta end_turn in=0 out=0", "message_stop"}},
        {"an error chunk ends the stream with an error event",
         {text_chunk("part"), R"({"error":{"message":"overloaded","code":503}})", text_chunk("after")}, End::Finish,
         {"message_start", "ping", "open 0 text", "text 0 part", "error api_error overloaded"}},
        {"an error chunk first", {R"({"message":"quota used up"})"}, End::Finish, {"error api_error quota used up"}},
        {"\"error\": false is no error chunk",
         {R"({"error":false,"choices":[{"delta":{"content":"ok"}}]})"}, End::Finish,
         {"message_start", "ping", "open 0 text", "text 0 ok", "stop 0", "delta end_turn in=0 out=2", "message_stop"}},
        {"a truncated stream is closed at the end",
         {text_chunk("cut"), R"({"choices":[{"delta":{"tool_calls":[{"index":0,"id":"c","function":{"name":"n","arguments":"{\"a"}}]}}]})"},
         End::Finish,
         {"message_start", "ping", "open 0 text", "text 0 cut", "stop 0", "open 1 tool c n", "json 1 {\"a", "stop 1",
          "delta end_turn in=0 out=3", "message_stop"}},
        {"a transport failure after content ends with an error event", {text_chunk("cut")}, End::Fail,
         {"message_start", "ping", "open 0 text", "text 0 cut", "error api_error upstream connection reset"}},
        {"payloads that are not JSON are skipped and start nothing",
         {"not json", "", "{\"choices\":", text_chunk("a")}, End::Finish,
         {"message_start", "ping", "open 0 text", "text 0 a", "stop 0", "delta end_turn in=0 out=1", "message_stop"}},
        {"chunks without blank lines between them",
         {text_chunk("a") + "\n" + text_chunk("b") + "\r\n" + finish_chunk("stop") + "\n" + usage_chunk}, End::None,
         {"message_start", "ping", "open 0 text", "text 0 a", "text 0 b", "stop 0", "delta end_turn in=11 out=4",
          "message_stop"}},
        {"ill-formed UTF-8 is replaced", {std::string(R"({"choices":[{"delta":{"content":"a)") + "\xFF" + R"("}}]})"},
         End::Finish,
         {"message_start", "ping", "open 0 text", "text 0 a\xEF\xBF\xBD", "stop 0", "delta end_turn in=0 out=2",
          "message_stop"}},
    };
    for (const auto& c : cases) {
        ac::ChatToAnthropicStream stream("client-model", "msg_test");
        EXPECT_EQ(run(stream, c.data, c.end), c.expected) << c.name;
    }
}

TEST(AnthropicStream, LinesNeedTheDataField) {
    ac::ChatToAnthropicStream stream("m", "msg_1");
    ac::Events events;
    stream.feed_line(": keep-alive", events);
    stream.feed_line("event: chunk", events);
    EXPECT_TRUE(events.empty());
    stream.feed_line("data:" + text_chunk("a"), events);
    stream.feed_line("data: " + text_chunk("b"), events);
    stream.feed_line("data:[DONE]", events);
    stream.feed_line("data: " + text_chunk("c"), events);
    std::vector<std::string> got;
    for (const auto& e : events) got.push_back(summary(e));
    EXPECT_EQ(got, (std::vector<std::string>{"message_start", "ping", "open 0 text", "text 0 a", "text 0 b", "stop 0",
                                             "delta end_turn in=0 out=2", "message_stop"}));
}

TEST(AnthropicStream, MessageStartCarriesTheIdAndTheClientsModel) {
    ac::ChatToAnthropicStream stream("claude-sonnet");
    ac::Events events;
    stream.feed(R"({"model":"upstream","choices":[{"delta":{"role":"assistant"}}]})", events);
    ASSERT_EQ(events.size(), 2u);
    const auto& id = stream.state().id;
    ASSERT_EQ(id.size(), 4u + 36u);
    EXPECT_EQ(id.substr(0, 4), "msg_");
    EXPECT_EQ(events[0],
              "event: message_start\ndata: {\"message\":{\"content\":[],\"id\":\"" + id +
                  "\",\"model\":\"claude-sonnet\",\"role\":\"assistant\",\"stop_reason\":null,\"stop_sequence\":null,"
                  "\"type\":\"message\",\"usage\":{\"input_tokens\":0,\"output_tokens\":0}},\"type\":\"message_start\"}\n\n");
    EXPECT_EQ(events[1], "event: ping\ndata: {\"type\":\"ping\"}\n\n");
    ac::ChatToAnthropicStream other("claude-sonnet");
    EXPECT_NE(other.state().id, id);
}

TEST(AnthropicStream, ReportsUsageAndUpstreamErrors) {
    ac::ChatToAnthropicStream ok("m");
    ac::Events events;
    ok.feed(text_chunk("abc"), events);
    EXPECT_EQ(ok.usage(), (common::TokenUsage{0, 3}));
    ok.feed(usage_chunk, events);
    EXPECT_EQ(ok.usage(), (common::TokenUsage{11, 4}));
    EXPECT_FALSE(ok.finished());
    EXPECT_FALSE(ok.upstream_error().has_value());

    ac::ChatToAnthropicStream failed("m");
    failed.feed(R"({"error":{"message":"slow down","code":"429"}})", events);
    EXPECT_TRUE(failed.finished());
    ASSERT_TRUE(failed.upstream_error().has_value());
    EXPECT_EQ(failed.upstream_error()->status, 429);
    EXPECT_EQ(failed.upstream_error()->message, "slow down");
}

TEST(AnthropicStream, GeneratedToolIdsAreDistinct) {
    ac::ChatToAnthropicStream stream("m");
    ac::Events events;
    stream.feed(R"({"choices":[{"delta":{"tool_calls":[{"index":0,"function":{"name":"a"}},{"index":1,"function":{"name":"a"}}]}}]})",
                events);
    const auto& calls = stream.state().tool_calls;
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_TRUE(is_generated_tool_id(calls.at(0).id));
    EXPECT_TRUE(is_generated_tool_id(calls.at(1).id));
    EXPECT_NE(calls.at(0).id, calls.at(1).id);
}

TEST(AnthropicTranslator, ServesARequestThroughItsThreeHalves) {
    auto t = ac::AnthropicChatTranslator::create(
        R"({"model":"claude-x","stream":true,"max_tokens":100,"messages":[{"role":"user","content":"hi"}]})", "claude-x");
    ASSERT_TRUE(t.has_value());
    const common::ChatTranslator& translator = **t;
    EXPECT_TRUE(translator.client_streams());
    auto body = translator.chat_request("up", 50);
    ASSERT_TRUE(body.has_value());
    EXPECT_EQ(*body,
              R"({"max_tokens":100,"messages":[{"content":"hi","role":"user"}],"model":"up","stream":true,"stream_options":{"include_usage":true}})");

    auto whole = translator.whole_answer(R"({"choices":[{"message":{"content":"yo"}}]})", false);
    ASSERT_TRUE(whole.has_value());
    const auto& answer = std::get<common::TranslatedAnswer>(*whole);
    EXPECT_NE(answer.body.find(R"("model":"claude-x")"), std::string::npos);

    auto stream = translator.open_stream();
    common::ChatStreamTranslator::Events events;
    stream->feed(text_chunk("yo"), events);
    stream->finish(events);
    EXPECT_TRUE(stream->finished());
    EXPECT_EQ(events.size(), 7u);
    EXPECT_NE(events[0].find(R"("model":"claude-x")"), std::string::npos);

    EXPECT_FALSE(ac::AnthropicChatTranslator::create("nope", "m").has_value());
}

}  // namespace
