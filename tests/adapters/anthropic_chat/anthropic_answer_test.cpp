/*
 * Checks how an OpenAI chat completion body becomes an Anthropic answer, at three levels: the bare
 * message object, the complete JSON response and the event stream text. The first tests call the
 * conversion directly and compare JSON written with sorted members, so member order can't cause a
 * mismatch. The later ones go through the response and event functions, whose result holds either
 * a translated answer or an upstream error report. A body that can't be parsed is a third outcome,
 * a failed result.
 */
#include <gtest/gtest.h>

#include <string>
#include <variant>

#include "adapters/anthropic_chat/answer.hpp"
#include "core/json/parse.hpp"
#include "core/json/write.hpp"

namespace ac = vorn::adapters::anthropic_chat;
namespace common = vorn::adapters::common;
namespace json = vorn::core::json;

namespace {

// The check doesn't stop the test, so a failed conversion returns an empty string; the caller's
// comparison then fails too, and an empty result is never dereferenced.
std::string converted(const std::string& body) {
    auto r = ac::chat_completion_to_anthropic(body);
    EXPECT_TRUE(r.has_value()) << body;
    return r ? json::write(*r, json::Style::Sorted) : std::string();
}

// One row of the table below. The expected texts are JSON with sorted member names, because they
// are compared as strings.
struct AnswerCase {
    const char* name;
    std::string body;
    std::string content;      // the "content" array
    std::string stop_reason;
    std::string usage;        // the "usage" object
};

TEST(AnthropicAnswer, ConvertsWholeAnswers) {
    // The rows pin down the lenient readings. Token counts of -1 and 2.5 both become 0, and a
    // missing usage object gives zeros. Content parts without text are skipped and the others
    // joined by a line feed, even a part that names no type. Tool arguments that are blank or
    // absent give {}, and text that parses is used as parsed, even an array. Unparsable text and a
    // bare number are kept under "raw". Null content beside tool calls adds no empty text block,
    // but with nothing else one is produced so that content isn't empty.
    const AnswerCase cases[] = {
        {"no choices", R"({"choices":[],"usage":{"prompt_tokens":3,"completion_tokens":1}})",
         R"([{"text":"","type":"text"}])", "end_turn", R"({"input_tokens":3,"output_tokens":1})"},
        {"text, stop", R"({"choices":[{"message":{"role":"assistant","content":"hi"},"finish_reason":"stop"}]})",
         R"([{"text":"hi","type":"text"}])", "end_turn", R"({"input_tokens":0,"output_tokens":0})"},
        {"length", R"({"choices":[{"message":{"content":"cut"},"finish_reason":"length"}]})",
         R"([{"text":"cut","type":"text"}])", "max_tokens", R"({"input_tokens":0,"output_tokens":0})"},
        {"reasoning first, then text",
         R"({"choices":[{"message":{"content":"a","reasoning_content":"think"}}],"usage":{"prompt_tokens":-1,"completion_tokens":2.5}})",
         R"([{"signature":"","thinking":"think","type":"thinking"},{"text":"a","type":"text"}])", "end_turn",
         R"({"input_tokens":0,"output_tokens":0})"},
        {"empty reasoning gives no thinking block", R"({"choices":[{"message":{"content":"a","reasoning_content":""}}]})",
         R"([{"text":"a","type":"text"}])", "end_turn", R"({"input_tokens":0,"output_tokens":0})"},
        {"content parts joined", R"({"choices":[{"message":{"content":[{"type":"text","text":"x"},{"type":"image"},{"text":"y"}]}}]})",
         R"([{"text":"x\ny","type":"text"}])", "end_turn", R"({"input_tokens":0,"output_tokens":0})"},
        {"number content as its JSON text", R"({"choices":[{"message":{"content":42}}]})",
         R"([{"text":"42","type":"text"}])", "end_turn", R"({"input_tokens":0,"output_tokens":0})"},
        {"null content and nothing else", R"({"choices":[{"message":{"content":null},"finish_reason":"null"}]})",
         R"([{"text":"","type":"text"}])", "end_turn", R"({"input_tokens":0,"output_tokens":0})"},
        {"tool calls of every argument shape",
         R"({"choices":[{"message":{"content":null,"tool_calls":[)"
         R"({"id":"c1","function":{"name":"a","arguments":"  "}},)"
         R"({"id":"c2","function":{"name":"b","arguments":"[1,2]"}},)"
         R"({"id":"c3","function":{"name":"c","arguments":"not json"}},)"
         R"({"id":"c4","function":{"name":"d","arguments":7}},)"
         R"({"id":"c5","function":{"name":"e","arguments":{"z":1,"a":2}}},)"
         R"({"id":"c6","function":{"name":"f"}},)"
         R"({"id":"c7","function":{"name":"g","arguments":" {\"k\":\"v\"} "}}]},"finish_reason":"tool_calls"}],"usage":{"prompt_tokens":10,"completion_tokens":5}})",
         R"([{"id":"c1","input":{},"name":"a","type":"tool_use"},{"id":"c2","input":[1,2],"name":"b","type":"tool_use"},)"
         R"({"id":"c3","input":{"raw":"not json"},"name":"c","type":"tool_use"},{"id":"c4","input":{"raw":7},"name":"d","type":"tool_use"},)"
         R"({"id":"c5","input":{"a":2,"z":1},"name":"e","type":"tool_use"},{"id":"c6","input":{},"name":"f","type":"tool_use"},)"
         R"({"id":"c7","input":{"k":"v"},"name":"g","type":"tool_use"}])",
         "tool_use", R"({"input_tokens":10,"output_tokens":5})"},
    };
    for (const auto& c : cases) {
        auto r = ac::chat_completion_to_anthropic(c.body);
        // A failed conversion ends the test here, since the lines below dereference the result;
        // the row's name tells which case it was.
        ASSERT_TRUE(r.has_value()) << c.name;
        const auto& m = *r;
        EXPECT_EQ(json::write(*m.find("content"), json::Style::Sorted), c.content) << c.name;
        EXPECT_EQ(m.find("stop_reason")->string_or(""), c.stop_reason) << c.name;
        EXPECT_EQ(json::write(*m.find("usage"), json::Style::Sorted), c.usage) << c.name;
        // The member must be present and null, whatever the stop reason.
        EXPECT_TRUE(m.find("stop_sequence")->is_null()) << c.name;
    }
}

// Compares the whole message, so an extra or missing member fails as well as a wrong value.
TEST(AnthropicAnswer, MessageEnvelope) {
    EXPECT_EQ(converted(R"({"id":"chatcmpl-1","model":"up","choices":[{"message":{"content":"ok"}}]})"),
              R"({"content":[{"text":"ok","type":"text"}],"id":"chatcmpl-1","model":"up","role":"assistant",)"
              R"("stop_reason":"end_turn","stop_sequence":null,"type":"message","usage":{"input_tokens":0,"output_tokens":0}})");
    // An id that isn't a string and a null model are replaced by fixed fallbacks, and absent
    // choices read like an empty list: one empty text block.
    EXPECT_EQ(converted(R"({"id":5,"model":null})"),
              R"({"content":[{"text":"","type":"text"}],"id":"msg_vorn","model":"vorn","role":"assistant",)"
              R"("stop_reason":"end_turn","stop_sequence":null,"type":"message","usage":{"input_tokens":0,"output_tokens":0}})");
}

// The first call has no id or name and the second has both as empty strings; the two forms must be
// treated alike. The third shows that a given id is left alone.
TEST(AnthropicAnswer, ToolCallsWithoutIdOrNameGetDistinctIdsAndTheFallbackName) {
    auto r = ac::chat_completion_to_anthropic(
        R"({"choices":[{"message":{"tool_calls":[{"function":{"arguments":"{}"}},{"id":"","function":{"name":""}},{"id":"keep","function":{"name":"n"}}]}}]})");
    ASSERT_TRUE(r.has_value());
    const auto& blocks = r->find("content")->as_array();
    ASSERT_EQ(blocks.size(), 3u);
    const std::string a = blocks[0].find("id")->as_string();
    const std::string b = blocks[1].find("id")->as_string();
    for (const auto& id : {a, b}) {
        ASSERT_EQ(id.rfind("toolu_vorn_", 0), 0u) << id;
        // The prefix has 11 characters, so the id must be at least 20 long, which leaves nine or
        // more for the part that tells ids apart.
        EXPECT_GT(id.size(), std::string("toolu_vorn_").size() + 8);
    }
    // Both ids come from the same answer, so a fixed fallback id would fail here; a tool result
    // refers to its call by id and needs them distinct.
    EXPECT_NE(a, b);
    EXPECT_EQ(blocks[0].find("name")->as_string(), "tool");
    EXPECT_EQ(blocks[1].find("name")->as_string(), "tool");
    EXPECT_EQ(blocks[2].find("id")->as_string(), "keep");
}

// The model name passed by the caller replaces the upstream one in the body, while the upstream id
// "x" stays. Usage is checked twice, inside the body and as the separate value beside it.
TEST(AnthropicAnswer, ResponseCarriesTheClientsModelAndUsage) {
    auto r = ac::anthropic_answer_response(
        R"({"id":"x","model":"upstream-model","choices":[{"message":{"content":"hi"},"finish_reason":"length"}],"usage":{"prompt_tokens":12,"completion_tokens":3}})",
        "claude-sonnet");
    ASSERT_TRUE(r.has_value());
    // get_if gives null when the result holds the error report instead, so the pointer is checked
    // before any field is read.
    const auto* answer = std::get_if<common::TranslatedAnswer>(&*r);
    ASSERT_NE(answer, nullptr);
    EXPECT_EQ(answer->content_type, "application/json");
    EXPECT_EQ(answer->body,
              R"({"content":[{"text":"hi","type":"text"}],"id":"x","model":"claude-sonnet","role":"assistant",)"
              R"("stop_reason":"max_tokens","stop_sequence":null,"type":"message","usage":{"input_tokens":12,"output_tokens":3}})");
    EXPECT_EQ(answer->usage, (common::TokenUsage{12, 3}));
}

// An upstream can send an error inside an otherwise normal body, so the decision rests on the
// content.
TEST(AnthropicAnswer, ErrorBodiesAreUpstreamFailuresNotAnswers) {
    struct Case {
        std::string body;
        bool is_error;
        std::uint16_t status;
        std::string message;
    };
    // A code is used as the status when it is a plausible one, as a number or as text: 429 and
    // "400" are kept, while 700 or no code gives 502. Without a usable message the fixed text
    // stands in. A top-level code of 500 with a message counts as an error even without an "error"
    // member. Empty forms of "error" (false, null, blank text, {} and 0) and a code of 0 don't, so
    // those bodies are still translated.
    const Case cases[] = {
        {R"({"error":{"message":"rate limited","code":429}})", true, 429, "rate limited"},
        {R"({"error":{"message":"bad","code":"400"}})", true, 400, "bad"},
        {R"({"error":{"message":"odd code","code":700}})", true, 502, "odd code"},
        {R"({"error":"quota exceeded"})", true, 502, "quota exceeded"},
        {R"({"error":{"type":"x"}})", true, 502, "上游返回错误响应"},
        {R"({"error":true})", true, 502, "上游返回错误响应"},
        {R"({"code":500,"message":"internal"})", true, 500, "internal"},
        {R"({"error":false,"choices":[{"message":{"content":"fine"}}]})", false, 0, ""},
        {R"({"error":null,"choices":[]})", false, 0, ""},
        {R"({"error":"  ","choices":[]})", false, 0, ""},
        {R"({"error":{},"choices":[]})", false, 0, ""},
        {R"({"error":0,"choices":[]})", false, 0, ""},
        {R"({"code":0,"choices":[{"message":{"content":"fine"}}]})", false, 0, ""},
    };
    for (const auto& c : cases) {
        auto r = ac::anthropic_answer_response(c.body, "m");
        ASSERT_TRUE(r.has_value()) << c.body;
        const auto* report = std::get_if<common::UpstreamErrorReport>(&*r);
        // Compares both ways: an error taken for an answer fails, and so does an answer taken for
        // an error.
        ASSERT_EQ(report != nullptr, c.is_error) << c.body;
        if (report) {
            EXPECT_EQ(report->status, c.status) << c.body;
            EXPECT_EQ(report->message, c.message) << c.body;
            // The report keeps the upstream body unchanged, not just the message drawn from it.
            EXPECT_EQ(report->body, c.body);
        }
    }
}

// Covers an empty body, a page of markup and JSON that is cut off. These fail the call itself,
// unlike a readable error body, which succeeds with a report.
TEST(AnthropicAnswer, BodyThatIsNotJsonFails) {
    for (const std::string body : {"", "<html>", "{\"a\":"}) {
        auto r = ac::anthropic_answer_response(body, "m");
        ASSERT_FALSE(r.has_value()) << body;
        EXPECT_EQ(r.error().message, "OpenAI 响应体不是合法 JSON");
        // The fixed message is the outer error, with one underlying cause kept beneath it.
        EXPECT_EQ(r.error().causes.size(), 1u);
    }
}

// A complete JSON answer is replayed as the events a streaming client expects. Blocks come in the
// order thinking, text, tool call, with indexes 0, 1 and 2, and each is started, filled by one
// delta and stopped before the next begins.
TEST(AnthropicAnswer, JsonAnswerToAStreamedRequestBecomesTheEventSequence) {
    auto r = ac::anthropic_answer_events(
        R"({"id":"m1","choices":[{"message":{"reasoning_content":"r","content":"hi","tool_calls":[{"id":"c1","function":{"name":"ls","arguments":"{\"b\":1,\"a\":2}"}}]},"finish_reason":"tool_calls"}],"usage":{"prompt_tokens":4,"completion_tokens":2}})",
        "client-model");
    ASSERT_TRUE(r.has_value());
    const auto* answer = std::get_if<common::TranslatedAnswer>(&*r);
    ASSERT_NE(answer, nullptr);
    EXPECT_EQ(answer->content_type, "text/event-stream; charset=utf-8");
    EXPECT_EQ(answer->usage, (common::TokenUsage{4, 2}));
    // The opening event carries zero usage and a null stop reason; the real values, 4 and 2 tokens
    // and "tool_use", come in message_delta near the end. The tool block starts with an empty
    // input, and its arguments follow as JSON text written anew, so {"b":1,"a":2} arrives with "a"
    // first.
    EXPECT_EQ(answer->body,
              "event: message_start\ndata: {\"message\":{\"content\":[],\"id\":\"m1\",\"model\":\"client-model\",\"role\":\"assistant\","
              "\"stop_reason\":null,\"stop_sequence\":null,\"type\":\"message\",\"usage\":{\"input_tokens\":0,\"output_tokens\":0}},"
              "\"type\":\"message_start\"}\n\n"
              "event: ping\ndata: {\"type\":\"ping\"}\n\n"
              "event: content_block_start\ndata: {\"content_block\":{\"signature\":\"\",\"thinking\":\"\",\"type\":\"thinking\"},\"index\":0,\"type\":\"content_block_start\"}\n\n"
              "event: content_block_delta\ndata: {\"delta\":{\"thinking\":\"r\",\"type\":\"thinking_delta\"},\"index\":0,\"type\":\"content_block_delta\"}\n\n"
              "event: content_block_stop\ndata: {\"index\":0,\"type\":\"content_block_stop\"}\n\n"
              "event: content_block_start\ndata: {\"content_block\":{\"text\":\"\",\"type\":\"text\"},\"index\":1,\"type\":\"content_block_start\"}\n\n"
              "event: content_block_delta\ndata: {\"delta\":{\"text\":\"hi\",\"type\":\"text_delta\"},\"index\":1,\"type\":\"content_block_delta\"}\n\n"
              "event: content_block_stop\ndata: {\"index\":1,\"type\":\"content_block_stop\"}\n\n"
              "event: content_block_start\ndata: {\"content_block\":{\"id\":\"c1\",\"input\":{},\"name\":\"ls\",\"type\":\"tool_use\"},\"index\":2,\"type\":\"content_block_start\"}\n\n"
              "event: content_block_delta\ndata: {\"delta\":{\"partial_json\":\"{\\\"a\\\":2,\\\"b\\\":1}\",\"type\":\"input_json_delta\"},\"index\":2,\"type\":\"content_block_delta\"}\n\n"
              "event: content_block_stop\ndata: {\"index\":2,\"type\":\"content_block_stop\"}\n\n"
              "event: message_delta\ndata: {\"delta\":{\"stop_reason\":\"tool_use\",\"stop_sequence\":null},\"type\":\"message_delta\",\"usage\":{\"input_tokens\":4,\"output_tokens\":2}}\n\n"
              "event: message_stop\ndata: {\"type\":\"message_stop\"}\n\n");
    // An error body gives a report here as well, not an event stream, so the caller can still
    // treat it as an upstream failure.
    auto failed = ac::anthropic_answer_events(R"({"error":{"message":"x"}})", "m");
    ASSERT_TRUE(failed.has_value());
    EXPECT_TRUE(std::holds_alternative<common::UpstreamErrorReport>(*failed));
}

}  // namespace
