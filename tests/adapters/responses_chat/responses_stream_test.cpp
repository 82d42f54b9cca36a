// Streamed chat-completions answers -> Responses event streams.

#include <gtest/gtest.h>

#include <string>

#include "adapters/common/command_mode.hpp"
#include "adapters/responses_chat/answer.hpp"
#include "adapters/responses_chat/stream_completion.hpp"
#include "adapters/responses_chat/translator.hpp"
#include "core/http/sse.hpp"
#include "core/json/write.hpp"
#include "responses_log_capture.hpp"
#include "responses_stream_support.hpp"

using namespace vorn::tests;
namespace common = vorn::adapters::common;

namespace {

// Frames one payload as an upstream event; the blank line ends the event, so the payload itself
// must not contain a line feed.
std::string sse(std::string_view json) { return "data: " + std::string(json) + "\n\n"; }
// Quoting the piece as JSON escapes line feeds, so text such as the notice followed by a new line
// still fits on one data line.
std::string text_chunk(std::string_view piece) {
    return sse(R"({"choices":[{"delta":{"content":)" + json::quoted(piece) + "}}]}");
}
const std::string kDone = "data: [DONE]\n\n";
const std::string kTip(rc::interruption_tip);
const std::string kNotice(common::command_mode_notice);

std::string sorted(const json::Value& v) { return json::write(v, json::Style::Sorted); }

}  // namespace

// Pins the full byte form of a short answer: key order, event framing and numbering from 1 to 9.
// The scenario test compares just types and chosen fields, so a change in layout shows up here
// first.
TEST(ResponsesStream, GoldenTextAnswer) {
    LogCapture log;
    std::string out = run_stream(text_chunk("hi") + kDone, {});
    // Upstream reported no usage, so the output count is an estimate, 1 for "hi", the input stays
    // 0 because no gateway estimate was passed, and the vorn_estimated flag says so.
    const std::string usage =
        R"({"input_tokens":0,"input_tokens_details":{"cached_tokens":0},"output_tokens":1,"output_tokens_details":{"reasoning_tokens":0},"total_tokens":1,"vorn_estimated":true})";
    // The finished item appears twice, in output_item.done and in the output list of the completed
    // response, and both copies must match. Its id is built from the fixed clock value.
    const std::string message =
        R"({"content":[{"text":"hi","type":"output_text"}],"id":"msg_1700000000123","role":"assistant","status":"completed","type":"message"})";
    // The item is announced empty, filled through a content part, then closed from the inside out:
    // text, part, item. The usage object is written both inside the response and beside it.
    const std::string expected =
        "event: response.created\ndata: "
        R"({"response":{"id":"vorn-resp-1700000000123","model":"gpt","object":"response","output":[],"status":"in_progress"},"sequence_number":1,"type":"response.created"})"
        "\n\nevent: response.in_progress\ndata: "
        R"({"response":{"id":"vorn-resp-1700000000123","model":"gpt","object":"response","output":[],"status":"in_progress"},"sequence_number":2,"type":"response.in_progress"})"
        "\n\nevent: response.output_item.added\ndata: "
        R"({"item":{"content":[],"id":"msg_1700000000123","role":"assistant","status":"in_progress","type":"message"},"output_index":0,"sequence_number":3,"type":"response.output_item.added"})"
        "\n\nevent: response.content_part.added\ndata: "
        R"({"content_index":0,"item_id":"msg_1700000000123","output_index":0,"part":{"text":"","type":"output_text"},"sequence_number":4,"type":"response.content_part.added"})"
        "\n\nevent: response.output_text.delta\ndata: "
        R"({"content_index":0,"delta":"hi","item_id":"msg_1700000000123","output_index":0,"sequence_number":5,"type":"response.output_text.delta"})"
        "\n\nevent: response.output_text.done\ndata: "
        R"({"content_index":0,"item_id":"msg_1700000000123","output_index":0,"sequence_number":6,"text":"hi","type":"response.output_text.done"})"
        "\n\nevent: response.content_part.done\ndata: "
        R"({"content_index":0,"item_id":"msg_1700000000123","output_index":0,"part":{"text":"hi","type":"output_text"},"sequence_number":7,"type":"response.content_part.done"})"
        "\n\nevent: response.output_item.done\ndata: "
        R"({"item":)" + message + R"(,"output_index":0,"sequence_number":8,"type":"response.output_item.done"})"
        "\n\nevent: response.completed\ndata: "
        R"({"response":{"id":"vorn-resp-1700000000123","model":"gpt","object":"response","output":[)" + message +
        R"(],"status":"completed","usage":)" + usage + R"(},"sequence_number":9,"type":"response.completed","usage":)" + usage +
        "}\n\ndata: [DONE]\n\n";
    EXPECT_EQ(out, expected);
    auto closing = log.find("codex responses stream completed");
    ASSERT_TRUE(closing);
    EXPECT_EQ(closing->field("content_len")->as_u64(), 2u);
    EXPECT_EQ(closing->field("usage_estimated")->as_bool(), true);
}

// A stream that ends without text, tool calls or reasoning must be reported as failed, not as a
// completed answer with nothing in it. The two opening events are still sent, so the failure has
// sequence number 3.
TEST(ResponsesStream, GoldenEmptyStream) {
    LogCapture log;
    std::string out = run_stream("", {});
    // The failed response carries an error object and has no output key, unlike the created and
    // in_progress forms before it.
    EXPECT_EQ(out,
              "event: response.created\ndata: "
              R"({"response":{"id":"vorn-resp-1700000000123","model":"gpt","object":"response","output":[],"status":"in_progress"},"sequence_number":1,"type":"response.created"})"
              "\n\nevent: response.in_progress\ndata: "
              R"({"response":{"id":"vorn-resp-1700000000123","model":"gpt","object":"response","output":[],"status":"in_progress"},"sequence_number":2,"type":"response.in_progress"})"
              "\n\nevent: response.failed\ndata: "
              R"({"response":{"error":{"code":null,"message":"上游返回空流式响应（无正文/工具/推理）","param":null,"type":"upstream_error"},"id":"vorn-resp-1700000000123","model":"gpt","object":"response","status":"failed"},"sequence_number":3,"type":"response.failed"})"
              "\n\ndata: [DONE]\n\n");
    // The stream ran twice (whole and byte by byte; an empty body has no cut).
    EXPECT_EQ(log.count("上游流式响应为空（无正文/工具/推理），降级为 Responses failed"), 2u);
    EXPECT_EQ(log.count("codex chat stream: no content/tool_calls (reasoning may have been promoted); check upstream"), 2u);
}

// One scenario: upstream bytes (and an optional transport error at the end), the request
// whose context the answer reads, and what the transcript must show.
struct Scenario {
    const char* name;
    std::string upstream;
    std::string request;
    // When set, the run finishes through fail with this text instead of end.
    std::optional<std::string> error;
    // Closing events are grouped at the end: in "reasoning then text" the reasoning item stays
    // open while the text streams and closes just before the message.
    std::vector<std::string> types;  // expected event types after created / in_progress
    std::string output;              // expected "output" of the final response (sorted), or "" to skip
    // The "-" keeps "no message item" apart from a message whose text is empty.
    std::string final_text;          // expected message text in the final response ("-" = no message)
};

// Runs every row through run_stream, which also tries the cuts of the input, and then checks the
// result three ways: the general invariants, the exact order of event types, and the final
// response.
TEST(ResponsesStream, Scenarios) {
    // A and ID are shared by message, reasoning and tool items, so the type list alone does not
    // say which item opens or closes; the rows with an expected output settle that.
    const std::string A = "response.output_item.added", P = "response.content_part.added", T = "response.output_text.delta",
                      TD = "response.output_text.done", PD = "response.content_part.done", ID = "response.output_item.done",
                      RP = "response.reasoning_summary_part.added", RT = "response.reasoning_summary_text.delta",
                      RTD = "response.reasoning_summary_text.done", RPD = "response.reasoning_summary_part.done",
                      FA = "response.function_call_arguments.delta", FAD = "response.function_call_arguments.done",
                      CID = "response.custom_tool_call_input.done", C = "response.completed", F = "response.failed";
    // In the row with two calls, b arrives first and is announced first although its upstream
    // index is 1; the message is announced last, yet at the end it closes first and leads the
    // output, followed by b and a. In the row where arguments precede the name, the pieces {"a"
    // and :2 are held until the name f arrives with }, then the item is announced and three deltas
    // follow, giving {"a":2}.
    const Scenario cases[] = {
        {"line forms: CRLF, no space after data:, bare JSON, ignored fields",
         "event: chunk\r\ndata:{\"choices\":[{\"delta\":{\"content\":\"a\"}}]}\r\n\r\n: comment\nid: 7\nretry: 5\n"
         "{\"choices\":[{\"delta\":{\"content\":\"b\"}}]}\n" +
             text_chunk("c") + kDone,
         "", std::nullopt, {A, P, T, T, T, TD, PD, ID, C}, "", "abc"},
        {"last line without a line feed", text_chunk("x") + R"(data: {"choices":[{"delta":{"content":"y"}}]})", "", std::nullopt,
         {A, P, T, T, TD, PD, ID, C}, "", "xy"},
        {"multi-byte text split anywhere", text_chunk("你好") + text_chunk("😀") + kDone, "", std::nullopt,
         {A, P, T, T, TD, PD, ID, C}, "", "你好😀"},
        {"not JSON and empty payloads are skipped", "data: {oops\n\ndata:\n\n" + text_chunk("z") + kDone, "", std::nullopt,
         {A, P, T, TD, PD, ID, C}, "", "z"},
        {"reasoning then text", sse(R"({"choices":[{"delta":{"reasoning_content":"th"}}]})") +
                                    sse(R"({"choices":[{"delta":{"reasoning":"ink"}}]})") + text_chunk("ok") + kDone,
         "", std::nullopt, {A, RP, RT, RT, A, P, T, RTD, RPD, ID, TD, PD, ID, C},
         R"([{"id":"rs_1700000000123","summary":[{"text":"think","type":"summary_text"}],"type":"reasoning"},{"content":[{"text":"ok","type":"output_text"}],"id":"msg_1700000000123","role":"assistant","status":"completed","type":"message"}])",
         "ok"},
        {"reasoning only is promoted", sse(R"({"choices":[{"delta":{"reasoning_content":"hmm"}}]})") + kDone, "", std::nullopt,
         {A, RP, RT, A, P, T, RTD, RPD, ID, TD, PD, ID, C},
         R"([{"id":"rs_1700000000123","summary":[{"text":"hmm","type":"summary_text"}],"type":"reasoning"},{"content":[{"text":"hmm","type":"output_text"}],"id":"msg_1700000000123","role":"assistant","status":"completed","type":"message"}])",
         "hmm"},
        {"finish reasons \"\" and \"null\" are no finish; \"stop\" takes the whole message",
         sse(R"({"choices":[{"finish_reason":"","message":{"reasoning_content":"no"}}]})") +
             sse(R"({"choices":[{"finish_reason":"null","message":{"reasoning_content":"no"}}]})") +
             sse(R"({"choices":[{"finish_reason":"stop","message":{"content":"whole","reasoning_content":"r"}}]})") + kDone,
         "", std::nullopt, {A, P, T, A, RP, RT, RTD, RPD, ID, TD, PD, ID, C},
         R"([{"id":"rs_1700000000123","summary":[{"text":"r","type":"summary_text"}],"type":"reasoning"},{"content":[{"text":"whole","type":"output_text"}],"id":"msg_1700000000123","role":"assistant","status":"completed","type":"message"}])",
         "whole"},
        {"tool call announced with the upstream id, arguments streamed",
         sse(R"({"choices":[{"delta":{"tool_calls":[{"index":0,"id":"call_a","function":{"name":"f"}}]}}]})") +
             sse(R"({"choices":[{"delta":{"tool_calls":[{"index":0,"id":"","function":{"name":"","arguments":"{\"q\":"}}]}}]})") +
             sse(R"({"choices":[{"delta":{"tool_calls":[{"index":0,"id":"other","function":{"name":"g","arguments":"1}"}}]}}]})") +
             kDone,
         R"({"tools":[{"type":"function","name":"f"}]})", std::nullopt, {A, FA, FA, FAD, ID, C},
         R"([{"arguments":"{\"q\":1}","call_id":"call_a","id":"fc_call_a","name":"f","status":"completed","type":"function_call"}])",
         "-"},
        {"arguments before the name are held and replayed",
         sse(R"({"choices":[{"delta":{"tool_calls":[{"index":1,"function":{"arguments":"{\"a\""}}]}}]})") +
             sse(R"({"choices":[{"delta":{"tool_calls":[{"index":1,"id":"late_id","function":{"arguments":":2"}}]}}]})") +
             sse(R"({"choices":[{"delta":{"tool_calls":[{"index":1,"function":{"name":"f","arguments":"}"}}]}}]})") + kDone,
         R"({"tools":[{"type":"function","name":"f"}]})", std::nullopt, {A, FA, FA, FA, FAD, ID, C},
         R"([{"arguments":"{\"a\":2}","call_id":"late_id","id":"fc_late_id","name":"f","status":"completed","type":"function_call"}])",
         "-"},
        {"call without id or index, and a flattened name mapped back",
         sse(R"({"choices":[{"delta":{"tool_calls":[{"function":{"name":"files__read","arguments":"{}"}}]}}]})") + kDone,
         R"({"tools":[{"type":"namespace","name":"files","tools":[{"type":"function","name":"read"}]}]})", std::nullopt,
         {A, FA, FAD, ID, C},
         R"([{"arguments":"{}","call_id":"call_vorn-resp-1700000000123_0","id":"fc_call_vorn-resp-1700000000123_0","name":"read","status":"completed","type":"function_call"}])",
         "-"},
        {"two calls in one chunk, then text; calls closed by output index",
         sse(R"({"choices":[{"delta":{"tool_calls":[{"index":1,"id":"b","function":{"name":"f","arguments":"{}"}},{"index":0,"id":"a","function":{"name":"f","arguments":"{}"}}]}}]})") +
             text_chunk("t") + kDone,
         R"({"tools":[{"type":"function","name":"f"}]})", std::nullopt, {A, FA, A, FA, A, P, T, TD, PD, ID, FAD, ID, FAD, ID, C},
         R"([{"content":[{"text":"t","type":"output_text"}],"id":"msg_1700000000123","role":"assistant","status":"completed","type":"message"},{"arguments":"{}","call_id":"b","id":"fc_b","name":"f","status":"completed","type":"function_call"},{"arguments":"{}","call_id":"a","id":"fc_a","name":"f","status":"completed","type":"function_call"}])",
         "t"},
        {"custom tool call: no deltas, input at the end",
         sse(R"({"choices":[{"delta":{"tool_calls":[{"index":0,"id":"p","function":{"name":"apply_patch","arguments":"{\"input\":"}}]}}]})") +
             sse(R"({"choices":[{"delta":{"tool_calls":[{"index":0,"function":{"arguments":"\"*** Begin\"}"}}]}}]})") + kDone,
         R"({"tools":[{"type":"custom","name":"apply_patch"}]})", std::nullopt, {A, CID, ID, C},
         R"([{"call_id":"p","id":"ctc_p","input":"*** Begin","name":"apply_patch","status":"completed","type":"custom_tool_call"}])",
         "-"},
        {"nameless call completed under the only declared tool",
         sse(R"({"choices":[{"delta":{"tool_calls":[{"index":0,"id":"n","function":{"arguments":"{}"}}]}}]})") + kDone,
         R"({"tools":[{"type":"namespace","name":"ns","tools":[{"type":"function","name":"only"}]}]})", std::nullopt,
         {A, FA, FAD, ID, C},
         R"([{"arguments":"{}","call_id":"n","id":"fc_n","name":"only","status":"completed","type":"function_call"}])", "-"},
        {"nameless call without tools: unknown_tool",
         sse(R"({"choices":[{"delta":{"tool_calls":[{"index":3,"function":{"arguments":"{\"x\":1}"}}]}}]})") + kDone, "",
         std::nullopt, {A, FA, FAD, ID, C},
         R"([{"arguments":"{\"x\":1}","call_id":"call_vorn-resp-1700000000123_3","id":"fc_call_vorn-resp-1700000000123_3","name":"unknown_tool","status":"completed","type":"function_call"}])",
         "-"},
        {"error chunk before content fails the response",
         sse(R"({"error":{"message":"rate limited","code":429}})") + text_chunk("ignored") + kDone, "", std::nullopt, {F}, "",
         "-"},
        {"error chunk after content completes with the tip",
         text_chunk("part") + sse(R"({"error":"boom"})") + text_chunk("ignored"), "", std::nullopt,
         {A, P, T, TD, PD, ID, C}, "", "part\n" + kTip},
        {"transport error after text: tip, no extra delta", text_chunk("hi"), "", std::string("connection reset"),
         {A, P, T, TD, PD, ID, C}, "", "hi\n" + kTip},
        {"transport error after a tool call: the tip message is announced",
         sse(R"({"choices":[{"delta":{"tool_calls":[{"index":0,"id":"c","function":{"name":"f","arguments":"{}"}}]}}]})"),
         R"({"tools":[{"type":"function","name":"f"}]})", std::string("eof"), {A, FA, A, P, TD, PD, ID, FAD, ID, C},
         R"([{"content":[{"text":")" + kTip +
             R"(","type":"output_text"}],"id":"msg_1700000000123","role":"assistant","status":"completed","type":"message"},{"arguments":"{}","call_id":"c","id":"fc_c","name":"f","status":"completed","type":"function_call"}])",
         kTip},
        {"transport error before content", "", "", std::string("connection refused"), {F}, "", "-"},
        {"transport error after [DONE] adds nothing", text_chunk("done") + kDone, "", std::string("late error"),
         {A, P, T, TD, PD, ID, C}, "", "done"},
        {"text that already has the tip is unchanged", text_chunk("x " + std::string(rc::interruption_marker)), "",
         std::string("e"), {A, P, T, TD, PD, ID, C}, "", "x " + std::string(rc::interruption_marker)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        std::string out = run_stream(c.upstream, context_of(c.request), c.error);
        Transcript t = read_transcript(out);
        expect_invariants(t, c.name);
        std::vector<std::string> expected = {"response.created", "response.in_progress"};
        expected.insert(expected.end(), c.types.begin(), c.types.end());
        EXPECT_EQ(t.types(), expected);
        const json::Value& response = t.final_response();
        if (!c.output.empty()) {
            EXPECT_EQ(sorted(*response.find("output")), c.output);
        }
        // Stays "-" when the response has no output, as in a failed one, or an output without a
        // message item.
        std::string final_text = "-";
        if (const json::Value* output = response.find("output"))
            for (const auto& item : output->as_array())
                if (item.find("type")->as_string() == "message") final_text = item.pointer("/content/0/text")->as_string();
        EXPECT_EQ(final_text, c.final_text);
        // The closing text carries the tip while the deltas do not: in the row with a transport
        // error after text, the deltas add up to "hi", but the done event says "hi", a line feed
        // and the tip.
        if (const auto* done = t.first("response.output_text.done")) {
            EXPECT_EQ(done->data.find("text")->as_string(), c.final_text);
            // The tip is never sent as a delta.
            EXPECT_EQ(t.text_deltas().find(rc::interruption_tip), std::string::npos);
        }
    }
}

// Checks which text reaches the client and which reaches the log when the upstream misbehaves. A
// capture per block keeps the events of one case from answering the lookups of another.
TEST(ResponsesStream, FailureMessagesAndWarnings) {
    {
        LogCapture log;
        Transcript t = read_transcript(run_stream(sse(R"({"error":{"message":"rate limited"}})"), {}));
        EXPECT_EQ(t.final_response().pointer("/error/message")->as_string(), "rate limited");
        EXPECT_EQ(t.final_response().find("status")->as_string(), "failed");
        EXPECT_EQ(log.find("upstream SSE returned error JSON")->field("error")->as_string(), "rate limited");
    }
    {
        LogCapture log;
        // A payload with a bare top-level message and no choices counts as an error report as
        // well.
        Transcript t = read_transcript(run_stream(sse(R"({"message":"overloaded"})"), {}));
        EXPECT_EQ(t.final_response().pointer("/error/message")->as_string(), "overloaded");
    }
    {
        LogCapture log;
        Transcript t = read_transcript(run_stream("", {}, std::string("connection refused")));
        EXPECT_EQ(t.final_response().pointer("/error/message")->as_string(), "connection refused");
        // A transport failure before content ends without the closing summary, and without the
        // hint that an upstream ending empty does log.
        EXPECT_FALSE(log.find("codex responses stream completed"));
        EXPECT_FALSE(log.find("codex chat stream: no content/tool_calls (reasoning may have been promoted); check upstream"));
    }
    {
        LogCapture log;
        run_stream(text_chunk("hi"), {}, std::string("reset"));
        EXPECT_EQ(log.find("上游流中途断开，收成 completed")->field("error")->as_string(), "reset");
    }
    {
        LogCapture log;
        // 700 letters are no JSON, so the chunk is skipped and the stream goes on; the warning
        // quotes just the first 120 of them.
        std::string big(700, 'x');
        run_stream("data: " + big + "\n\n" + text_chunk("a") + kDone, {});
        auto warn = log.find("跳过无法解析的上游 SSE 分片");
        ASSERT_TRUE(warn);
        EXPECT_EQ(warn->field("payload")->as_string(), std::string(120, 'x'));
    }
    {
        LogCapture log;
        rc::ChatToResponsesStream s("gpt", {}, 0, stream_clock());
        std::string big(700, 'x');
        s.feed("data: " + big + "\n\n");
        // Seven payloads go in, the bad one and six text chunks, but the samples stop at 5.
        for (int k = 0; k < 6; ++k) s.feed(text_chunk("p"));
        s.end();
        ASSERT_EQ(s.state().samples.size(), 5u);
        // A sample longer than 500 characters is cut there and marked with dots, so this one is
        // 503 long. The payload that failed to parse was sampled as well.
        EXPECT_EQ(s.state().samples[0], std::string(500, 'x') + "...");
        EXPECT_EQ(log.find("codex responses stream completed")->field("tool_calls")->as_u64(), 0u);
    }
}

TEST(ResponsesStream, Usage) {
    struct Case {
        const char* name;
        std::string upstream;
        std::uint64_t estimated_input;
        std::string usage;
    };
    // Expected objects are built with the adapter's own function, so these rows check which
    // numbers are chosen; the layout is pinned by the golden answer.
    auto u = [](std::uint64_t in, std::uint64_t out, bool est) {
        return sorted(rc::responses_usage(in, out, est));
    };
    // Input and output counts are settled separately. With prompt_tokens 100 alone, the output for
    // "abcd" is estimated as 1, yet the estimate flag stays off because something was reported.
    // Two CJK characters count as 2, while a single letter counts as 1. A later report of zeros
    // leaves the earlier 5 and 6 in place, and a usage chunk is read even after the finish reason
    // came.
    const Case cases[] = {
        {"usage after the finish chunk is read",
         sse(R"({"choices":[{"delta":{"content":"abcd"},"finish_reason":"stop"}]})") +
             sse(R"({"choices":[],"usage":{"prompt_tokens":12,"completion_tokens":7}})") + kDone,
         0, u(12, 7, false)},
        {"prompt only: output estimated, not flagged",
         sse(R"({"choices":[{"delta":{"content":"abcd"}}],"usage":{"prompt_tokens":100}})") + kDone, 0, u(100, 1, false)},
        {"nothing reported: two CJK characters", text_chunk("你好") + kDone, 0, u(0, 2, true)},
        {"input_tokens / output_tokens accepted", text_chunk("x") + sse(R"({"usage":{"input_tokens":3,"output_tokens":4}})") + kDone,
         0, u(3, 4, false)},
        {"zero usage changes nothing", text_chunk("x") + sse(R"({"usage":{"prompt_tokens":5,"completion_tokens":6}})") +
                                           sse(R"({"usage":{"prompt_tokens":0,"completion_tokens":0}})") + kDone,
         0, u(5, 6, false)},
        {"gateway estimate fills the input", text_chunk("x") + kDone, 40, u(40, 1, true)},
    };
    for (const auto& c : cases) {
        Transcript t = read_transcript(run_stream(c.upstream, {}, std::nullopt, c.estimated_input));
        const auto* completed = t.first("response.completed");
        ASSERT_TRUE(completed) << c.name;
        // The event holds the usage twice, at its top level and inside the response; both must
        // agree.
        EXPECT_EQ(sorted(*completed->data.find("usage")), c.usage) << c.name;
        EXPECT_EQ(sorted(*completed->data.pointer("/response/usage")), c.usage) << c.name;
    }
}

// In command mode the model asks for a command through marked text blocks instead of native tool
// calls. The blocks are turned into call items when the stream completes, so up to then they
// travel to the client as ordinary text.
TEST(ResponsesStream, CommandModeAtCompletion) {
    auto ctx = context_of(R"({"tools":[{"type":"function","name":"exec_command"}]})");
    // The conversion of a request leaves command mode off, so the test switches it on in its own
    // copy of the context.
    ctx.command_mode = true;
    {
        SCOPED_TRACE("two blocks streamed as text");
        // The first block has no name, so it goes to the declared exec_command with the whole
        // object as its arguments; the second names apply and passes on its inner arguments.
        // Removing the blocks leaves "run " and " and ", which join to "run  and" with two blanks
        // inside and the trailing one trimmed.
        std::string upstream =
            text_chunk("run [[VORN_CMD]]{\"command\":\"ls\"}[[/VORN_CMD]]") +
            text_chunk(" and [[VORN_CMD]]{\"name\":\"apply\",\"arguments\":{\"p\":1}}[[/VORN_CMD]]") + kDone;
        Transcript t = read_transcript(run_stream(upstream, ctx));
        expect_invariants(t, "command blocks");
        EXPECT_EQ(t.types(), (std::vector<std::string>{
                                 "response.created", "response.in_progress", "response.output_item.added",
                                 "response.content_part.added", "response.output_text.delta", "response.output_text.delta",
                                 "response.output_text.delta", "response.output_item.added",
                                 "response.function_call_arguments.delta", "response.output_item.added",
                                 "response.function_call_arguments.delta", "response.output_text.done",
                                 "response.content_part.done", "response.output_item.done",
                                 "response.function_call_arguments.done", "response.output_item.done",
                                 "response.function_call_arguments.done", "response.output_item.done", "response.completed"}));
        // Index 6 is the seventh event, the late notice. The text is already with the client, so
        // the notice can only be appended, with a line feed in front; in the final text below it
        // stands at the head instead, so joined deltas and final text differ here.
        EXPECT_EQ(t.events[6].data.find("delta")->as_string(), "\n" + kNotice);
        EXPECT_EQ(sorted(*t.final_response().find("output")),
                  R"([{"content":[{"text":")" + kNotice +
                      R"(\nrun  and","type":"output_text"}],"id":"msg_1700000000123","role":"assistant","status":"completed","type":"message"},{"arguments":"{\"command\":\"ls\"}","call_id":"vorn-resp-1700000000123_cmd_0","id":"fc_vorn-resp-1700000000123_cmd_0","name":"exec_command","status":"completed","type":"function_call"},{"arguments":"{\"p\":1}","call_id":"vorn-resp-1700000000123_cmd_1","id":"fc_vorn-resp-1700000000123_cmd_1","name":"apply","status":"completed","type":"function_call"}])");
    }
    {
        SCOPED_TRACE("text already headed by the notice, no blocks");
        // A model that repeats the notice by itself must not get a second one, so no extra delta
        // is sent. The two trailing blanks are missing from the closing text.
        Transcript t = read_transcript(run_stream(text_chunk(kNotice + "\nok  "), ctx));
        EXPECT_EQ(t.count("response.output_text.delta"), 1u);
        EXPECT_EQ(t.first("response.output_text.done")->data.find("text")->as_string(), kNotice + "\nok");
    }
    {
        SCOPED_TRACE("no text reached the client");
        rc::ChatToResponsesStream s("gpt", ctx, 0, stream_clock());
        // Reasoning only: the message item is announced by command mode with the notice.
        std::string out = s.feed(sse(R"({"choices":[{"delta":{"reasoning_content":"r"}}]})"));
        out += s.end();
        Transcript t = read_transcript(out);
        expect_invariants(t, "no text");
        // Just the notice, with no leading line feed since no text came before it. Outside command
        // mode, reasoning alone would be promoted to message text.
        EXPECT_EQ(t.text_deltas(), kNotice);
    }
    {
        SCOPED_TRACE("native calls leave the text alone");
        // The block is streamed first and the native call arrives later, so the choice has to wait
        // for the end of the stream.
        std::string upstream = text_chunk("[[VORN_CMD]]{\"command\":\"ls\"}[[/VORN_CMD]]") +
                               sse(R"({"choices":[{"delta":{"tool_calls":[{"index":0,"id":"c","function":{"name":"exec_command","arguments":"{}"}}]}}]})") +
                               kDone;
        Transcript t = read_transcript(run_stream(upstream, ctx));
        // With a native call present the block stays in the text as it was, and no notice is put
        // in front.
        EXPECT_EQ(t.first("response.output_text.done")->data.find("text")->as_string(),
                  "[[VORN_CMD]]{\"command\":\"ls\"}[[/VORN_CMD]]");
    }
}

// Feeding payloads already cut out of their events must give the same bytes as feeding the raw
// stream, so the two entry points cannot drift apart.
TEST(ResponsesStream, EventDataAndBytesAgree) {
    const std::vector<std::string> payloads = {
        R"({"choices":[{"delta":{"reasoning_content":"t"}}]})",
        R"({"choices":[{"delta":{"content":"你好"}}]})",
        R"({"choices":[{"delta":{"tool_calls":[{"index":0,"id":"c","function":{"name":"f","arguments":"{}"}}]}}]})",
        R"({"choices":[],"usage":{"prompt_tokens":1,"completion_tokens":2}})",
        "[DONE]",
    };
    auto ctx = context_of(R"({"tools":[{"type":"function","name":"f"}]})");
    rc::ChatToResponsesStream by_data("gpt", ctx, 0, stream_clock());
    // start comes before the first payload and its text is kept, because the comparison covers the
    // transcript from the created event on.
    std::string bytes, from_data = by_data.start();
    for (const auto& p : payloads) {
        bytes += sse(p);
        from_data += by_data.feed_data(p);
    }
    from_data += by_data.end();
    EXPECT_EQ(from_data, run_stream(bytes, ctx));
}

TEST(ResponsesStream, OverlongLineFailsTheStream) {
    rc::ChatToResponsesStream s("gpt", {}, 0, stream_clock());
    // No line feed follows, here or in the loop, so nothing of this content is ever parsed or
    // sent.
    std::string out = s.feed("data: {\"choices\":[{\"delta\":{\"content\":\"");
    std::string chunk(1 << 20, 'a');
    // 17 pieces of 1 MiB, 17825792 bytes plus the opening of the line, must be enough to reach the
    // limit; the loop stops as soon as the stream is done.
    for (int k = 0; k < 17 && !s.done(); ++k) out += s.feed(chunk);
    EXPECT_TRUE(s.done());
    Transcript t = read_transcript(out);
    expect_invariants(t, "overlong");
    // No text had reached the client, so the outcome is failed and not a completed answer with the
    // tip.
    EXPECT_EQ(t.final_response().pointer("/error/message")->as_string(), rc::line_too_long_message);
}

// Walks one translator through its use: request, command mode, whole answers, then streams. The
// order matters, since entering command mode changes what the later requests and answers look
// like.
TEST(ResponsesStream, TranslatorInterface) {
    auto created = rc::ResponsesChatTranslator::create(
        R"({"stream":true,"input":"hi","tools":[{"type":"function","name":"shell"}]})", "gpt", stream_clock());
    ASSERT_TRUE(created);
    rc::ResponsesChatTranslator& tr = **created;
    common::ChatTranslator& iface = tr;
    EXPECT_TRUE(iface.client_streams());
    auto body = iface.chat_request("up", 100);
    ASSERT_TRUE(body);
    EXPECT_TRUE(common::request_has_tools(*body));
    EXPECT_NE(body->find(R"("max_tokens":100)"), std::string::npos);

    tr.enter_command_mode();
    // The same request converted again now has no tools; they are described in text, which is why
    // the marker is looked for with JSON-escaped quotes, inside a string of the body.
    auto downgraded = iface.chat_request("up", 100);
    ASSERT_TRUE(downgraded);
    EXPECT_FALSE(common::request_has_tools(*downgraded));
    EXPECT_NE(downgraded->find(R"([[VORN_CMD]]{\"name\":\"shell\")"), std::string::npos);

    // The block lacks a name and shell is the one declared tool, so the call goes to shell. Its id
    // joins the answer's id x with _cmd_0.
    auto whole = iface.whole_answer(R"({"id":"x","choices":[{"message":{"content":"[[VORN_CMD]]{\"command\":\"ls\"}[[/VORN_CMD]]"}}],"usage":{"prompt_tokens":3,"completion_tokens":4}})", false);
    ASSERT_TRUE(whole);
    const auto* answer = std::get_if<common::TranslatedAnswer>(&*whole);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->content_type, "application/json");
    EXPECT_EQ(answer->usage, (common::TokenUsage{3, 4}));
    EXPECT_NE(answer->body.find(R"("call_id":"x_cmd_0")"), std::string::npos);
    EXPECT_NE(answer->body.find(R"("name":"shell")"), std::string::npos);

    // An error body is still a successful translation; the variant then holds an error report
    // whose status comes from the code, 429.
    auto report = iface.whole_answer(R"({"error":{"message":"no quota","code":429}})", false);
    ASSERT_TRUE(report);
    const auto* error = std::get_if<common::UpstreamErrorReport>(&*report);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->status, 429);

    auto events = iface.whole_answer(R"({"id":"x","choices":[{"message":{"content":"plain"},"finish_reason":"stop"}]})", true);
    ASSERT_TRUE(events);
    const auto* as_events = std::get_if<common::TranslatedAnswer>(&*events);
    ASSERT_TRUE(as_events);
    EXPECT_EQ(as_events->content_type, "text/event-stream; charset=utf-8");
    Transcript whole_events = read_transcript(as_events->body);
    expect_invariants(whole_events, "whole answer as events");
    EXPECT_EQ(whole_events.first("response.output_text.done")->data.find("text")->as_string(), kNotice + "\nplain");

    auto stream = iface.open_stream();
    common::ChatStreamTranslator::Events out;
    stream->feed(R"({"choices":[{"delta":{"content":"[[VORN_CMD]]{\"command\":\"pwd\"}[[/VORN_CMD]]"}}]})", out);
    EXPECT_FALSE(stream->finished());
    stream->feed("[DONE]", out);
    EXPECT_TRUE(stream->finished());
    // finish is called even though [DONE] already completed the stream; the invariants below fail
    // if it wrote a second terminal event.
    stream->finish(out);
    std::string joined;
    for (const auto& e : out) {
        EXPECT_TRUE(e.ends_with("\n\n"));
        // The first blank line must be the one at the end, so the caller can pass on each element
        // as one complete event.
        EXPECT_EQ(e.find("\n\n"), e.size() - 2) << "one event per element";
        joined += e;
    }
    Transcript t = read_transcript(joined);
    expect_invariants(t, "translator");
    // Item 0 is the message left with the notice, so the call made from the block is item 1.
    EXPECT_EQ(t.final_response().pointer("/output/1/name")->as_string(), "shell");
    EXPECT_FALSE(stream->upstream_error());

    // The error is kept where the caller can read it with a status, and the stream counts as
    // finished without waiting for [DONE].
    auto failing = iface.open_stream();
    common::ChatStreamTranslator::Events none;
    failing->feed(R"({"error":{"message":"overloaded","code":503}})", none);
    ASSERT_TRUE(failing->upstream_error());
    EXPECT_EQ(failing->upstream_error()->status, 503);
    EXPECT_EQ(failing->upstream_error()->message, "overloaded");
    EXPECT_TRUE(failing->finished());
}

// The input mixes an event field, multi-byte text and a comment-only block with the usual chunks,
// as these are places where two readers could disagree.
TEST(ResponsesStream, SplitterFedTranscriptMatches) {
    // The production path: core/http's splitter cuts the body into events, the translator
    // takes their data. Any cut of the bytes gives the transcript of the line reader.
    std::string upstream = "event: x\n" + text_chunk("你好") + ": keep-alive\n\n" +
                           sse(R"({"choices":[{"delta":{"tool_calls":[{"index":0,"id":"c","function":{"name":"f","arguments":"{}"}}]}}]})") +
                           sse(R"({"choices":[],"usage":{"prompt_tokens":2,"completion_tokens":3}})") + kDone;
    auto ctx = context_of(R"({"tools":[{"type":"function","name":"f"}]})");
    std::string expected = run_stream(upstream, ctx);
    for (std::size_t cut = 0; cut <= upstream.size(); ++cut) {
        rc::ResponsesStreamTranslator tr("gpt", ctx, stream_clock());
        vorn::core::http::SseSplitter splitter;
        common::ChatStreamTranslator::Events out;
        for (std::string_view piece : {std::string_view(upstream).substr(0, cut), std::string_view(upstream).substr(cut)}) {
            auto events = splitter.feed(piece);
            ASSERT_TRUE(events);
            // A block without a data line, such as the keep-alive comment, has nothing to
            // translate and must not reach the translator as an empty payload.
            for (const auto& e : *events)
                if (e.has_data) tr.feed(e.data, out);
        }
        // Drains what the splitter still holds before the translator is finished; after finish it
        // would be too late to add to the answer.
        if (auto last = splitter.finish(); last && last->has_data) tr.feed(last->data, out);
        tr.finish(out);
        std::string joined;
        for (const auto& e : out) joined += e;
        ASSERT_EQ(joined, expected) << "cut at " << cut;
    }
}
