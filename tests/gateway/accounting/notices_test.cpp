/*
 * Pins down, byte for byte, the replies that notice_response builds for each client format,
 * streamed or whole. A table of templates holds one row per format and stream flag, and expected()
 * fills in a row's placeholders to give the body that the reply must equal. The first test runs
 * the rows against the six notice kinds, and the second reuses them with awkward model names. The
 * last test leaves the templates aside and checks that whole replies parse and that two of the
 * streams end in their format's own way.
 */
#include <gtest/gtest.h>

#include <string>

#include "core/json/parse.hpp"
#include "gateway/accounting/notices.hpp"

namespace gw = vorn::gateway;

namespace {

// Edits s in place. The pattern must not be empty, because an empty one matches at every position
// and the loop would not end.
void replace_all(std::string& s, std::string_view from, std::string_view to) {
    // The search resumes behind the inserted text, so a replacement that contains the pattern is
    // not expanded again. With an empty replacement it resumes at the same index, where the
    // following text has moved up.
    for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
        s.replace(at, from.size(), to);
}

// The notice texts, typed out again here so that a change to the program's table shows.
const char* const kTexts[] = {
    "小vo提示：模型额度不足，已自动等待并重试，仍失败。请到 VORN 切换模型，或等额度恢复后再发一句继续。请把这段话告诉用户，不要再调用工具。",
    "小vo提示：免费路由已自动换过并重试，暂时都不可用。可以在 VORN 里改选一条，或稍后再试。请把这段话告诉用户，不要再调用工具。",
    "小vo提示：这次请求的上下文过长，上游拒绝了。请缩短对话或新开一轮后再继续。请把这段话告诉用户，不要再调用工具。",
    "小vo提示：上游密钥无效或没有权限。请到 VORN 检查这条模型的 Key。请把这段话告诉用户，不要再调用工具。",
    "小vo提示：上游拒绝了这次请求。请看 VORN 日志里的状态码和原因，不要原样重试。请把这段话告诉用户，不要再调用工具。",
    "小vo提示：上游暂时不可用，已自动重试并切换，仍失败。请稍后再发一句继续，或到 VORN 切换模型。请把这段话告诉用户，不要再调用工具。",
};
// Runs parallel to kTexts: kKinds[k] must be the kind whose text is kTexts[k]. Reordering one list
// means reordering the other, and also the index 3 that stands for Auth in the model name test.
const gw::NoticeKind kKinds[] = {gw::NoticeKind::Quota,      gw::NoticeKind::FreeExhausted,
                                 gw::NoticeKind::ContextTooLong, gw::NoticeKind::Auth,
                                 gw::NoticeKind::BadRequest, gw::NoticeKind::UpstreamDown};

// Golden templates: {M} the model, {T} the text; {R0}, {I} and {U} the recurring objects of the
// responses format.
const char* const kR0 = R"({"id":"vorn-notice","model":"{M}","object":"response","output":[],"status":"in_progress"})";
// Carries a {T} of its own, so it has to be pasted in before the text is.
const char* const kI =
    R"({"content":[{"text":"{T}","type":"output_text"}],"id":"msg_vorn_notice","role":"assistant","status":"completed","type":"message"})";
// The braces of a placeholder are part of the pattern and this value brings its own pair, so
// "usage":{U}} in a template keeps its last brace as the end of the enclosing object.
const char* const kU =
    R"({"input_tokens":0,"input_tokens_details":{"cached_tokens":0},"output_tokens":0,"output_tokens_details":{"reasoning_tokens":0},"total_tokens":0})";

struct Golden {
    gw::ClientFormat format;
    bool stream;
    std::string body;
};

// Bodies are compared as bytes, so key order counts: the keys of each object stand in alphabetical
// order. The line feeds that frame events sit in the ordinary literals, since \n inside a raw
// literal would be a backslash and an n.
const Golden kGoldens[] = {
    {gw::ClientFormat::ChatCompletions, true,
     "data: "
     R"({"choices":[{"delta":{"content":"{T}","role":"assistant"},"finish_reason":null,"index":0}],"id":"chatcmpl-vorn-notice","model":"{M}","object":"chat.completion.chunk"})"
     "\n\ndata: "
     R"({"choices":[{"delta":{},"finish_reason":"stop","index":0}],"id":"chatcmpl-vorn-notice","model":"{M}","object":"chat.completion.chunk"})"
     "\n\ndata: [DONE]\n\n"},
    {gw::ClientFormat::ChatCompletions, false,
     R"({"choices":[{"finish_reason":"stop","index":0,"message":{"content":"{T}","role":"assistant"}}],"id":"chatcmpl-vorn-notice","model":"{M}","object":"chat.completion"})"},
    {gw::ClientFormat::Messages, true,
     "event: message_start\ndata: "
     R"({"message":{"content":[],"id":"msg_vorn_notice","model":"{M}","role":"assistant","stop_reason":null,"stop_sequence":null,"type":"message","usage":{"input_tokens":0,"output_tokens":0}},"type":"message_start"})"
     "\n\nevent: content_block_start\ndata: "
     R"({"content_block":{"text":"","type":"text"},"index":0,"type":"content_block_start"})"
     "\n\nevent: content_block_delta\ndata: "
     R"({"delta":{"text":"{T}","type":"text_delta"},"index":0,"type":"content_block_delta"})"
     "\n\nevent: content_block_stop\ndata: "
     R"({"index":0,"type":"content_block_stop"})"
     "\n\nevent: message_delta\ndata: "
     R"({"delta":{"stop_reason":"end_turn","stop_sequence":null},"type":"message_delta","usage":{"output_tokens":0}})"
     "\n\nevent: message_stop\ndata: "
     R"({"type":"message_stop"})"
     "\n\n"},
    {gw::ClientFormat::Messages, false,
     R"({"content":[{"text":"{T}","type":"text"}],"id":"msg_vorn_notice","model":"{M}","role":"assistant","stop_reason":"end_turn","stop_sequence":null,"type":"message","usage":{"input_tokens":0,"output_tokens":0}})"},
    {gw::ClientFormat::Responses, true,
     "event: response.created\ndata: "
     R"({"response":{R0},"sequence_number":1,"type":"response.created"})"
     "\n\nevent: response.in_progress\ndata: "
     R"({"response":{R0},"sequence_number":2,"type":"response.in_progress"})"
     "\n\nevent: response.output_item.added\ndata: "
     R"({"item":{"content":[],"id":"msg_vorn_notice","role":"assistant","status":"in_progress","type":"message"},"output_index":0,"sequence_number":3,"type":"response.output_item.added"})"
     "\n\nevent: response.content_part.added\ndata: "
     R"({"content_index":0,"item_id":"msg_vorn_notice","output_index":0,"part":{"text":"","type":"output_text"},"sequence_number":4,"type":"response.content_part.added"})"
     "\n\nevent: response.output_text.delta\ndata: "
     R"({"content_index":0,"delta":"{T}","item_id":"msg_vorn_notice","output_index":0,"sequence_number":5,"type":"response.output_text.delta"})"
     "\n\nevent: response.output_text.done\ndata: "
     R"({"content_index":0,"item_id":"msg_vorn_notice","output_index":0,"sequence_number":6,"text":"{T}","type":"response.output_text.done"})"
     "\n\nevent: response.content_part.done\ndata: "
     R"({"content_index":0,"item_id":"msg_vorn_notice","output_index":0,"part":{"text":"{T}","type":"output_text"},"sequence_number":7,"type":"response.content_part.done"})"
     "\n\nevent: response.output_item.done\ndata: "
     R"({"item":{I},"output_index":0,"sequence_number":8,"type":"response.output_item.done"})"
     "\n\nevent: response.completed\ndata: "
     R"({"response":{"error":null,"id":"vorn-notice","model":"{M}","object":"response","output":[{I}],"output_text":"{T}","status":"completed","usage":{U}},"sequence_number":9,"type":"response.completed"})"
     "\n\ndata: [DONE]\n\n"},
    {gw::ClientFormat::Responses, false,
     R"({"error":null,"id":"vorn-notice","model":"{M}","object":"response","output":[{I}],"output_text":"{T}","parallel_tool_calls":false,"status":"completed","usage":{U}})"},
};

// Takes the model already escaped for JSON, as it is pasted between quotes unchanged. The texts go
// in the same way, which works because they hold no quote, backslash or control character.
std::string expected(const Golden& g, std::string_view model_json, std::string_view text) {
    std::string s = g.body;
    // Objects go first because they bring in further placeholders: {R0} contains {M} and {I}
    // contains {T}. Filling {M} or {T} earlier would leave those unfilled in the result.
    replace_all(s, "{R0}", kR0);
    replace_all(s, "{I}", kI);
    replace_all(s, "{U}", kU);
    replace_all(s, "{M}", model_json);
    replace_all(s, "{T}", text);
    return s;
}

TEST(Notice, GoldenBytesForEveryFormatStreamAndKind) {
    int checked = 0;
    for (const Golden& g : kGoldens) {
        for (std::size_t k = 0; k < 6; ++k) {
            // Names the combination in a failure message, as the expectations below are shared by
            // all the rounds.
            SCOPED_TRACE(testing::Message() << "format " << static_cast<int>(g.format) << " stream " << g.stream
                                            << " kind " << k);
            const gw::NoticeReply reply = gw::notice_response(g.format, "glm-4.6", kKinds[k], g.stream);
            // The status is 200 even for kinds such as Auth or UpstreamDown; the failure is told
            // in the assistant's text alone.
            EXPECT_EQ(reply.status, 200);
            EXPECT_EQ(reply.content_type, g.stream ? "text/event-stream; charset=utf-8" : "application/json");
            EXPECT_EQ(reply.cache_control, "no-cache");
            EXPECT_EQ(reply.body, expected(g, "glm-4.6", kTexts[k]));
            ++checked;
        }
    }
    // Six rows times six kinds gives 36, so a row added or lost in the table shows here.
    EXPECT_EQ(checked, 36);
}

TEST(Notice, ModelNamesAreEscapedAndEmptyNamesEchoed) {
    // A quote, a backslash and a line feed in the model stay inside their JSON strings, so the
    // event framing is intact.
    const std::string model = "a\"b\\c\nd";
    // The raw literal spells the escapes out: the 7 characters of the model become 10, with a
    // backslash added before the quote and the backslash, and the line feed written as \n.
    const std::string model_json = R"(a\"b\\c\nd)";
    for (const Golden& g : kGoldens) {
        const auto reply = gw::notice_response(g.format, model, gw::NoticeKind::Auth, g.stream);
        EXPECT_EQ(reply.body, expected(g, model_json, kTexts[3]));
        // An empty model must still appear as "model":"", not be left out or replaced by a
        // default.
        const auto empty = gw::notice_response(g.format, "", gw::NoticeKind::Auth, g.stream);
        EXPECT_EQ(empty.body, expected(g, "", kTexts[3]));
    }
}

TEST(Notice, JsonFormsParseAndStreamsEndAsTheirFormatsDo) {
    for (auto format : {gw::ClientFormat::Responses, gw::ClientFormat::ChatCompletions, gw::ClientFormat::Messages}) {
        const auto whole = gw::notice_response(format, "m", gw::NoticeKind::Quota, false);
        EXPECT_TRUE(vorn::core::json::parse(whole.body).has_value());
    }
    const auto messages = gw::notice_response(gw::ClientFormat::Messages, "m", gw::NoticeKind::Quota, true).body;
    // This format closes with its message_stop event, so the marker that ends the other two
    // streams must not appear.
    EXPECT_EQ(messages.find("[DONE]"), std::string::npos);
    std::size_t events = 0;
    for (std::size_t at = messages.find("event: "); at != std::string::npos; at = messages.find("event: ", at + 1))
        ++events;
    // One each for message start, block start, delta, block stop, message delta and message stop.
    EXPECT_EQ(events, 6u);
    const auto responses = gw::notice_response(gw::ClientFormat::Responses, "m", gw::NoticeKind::Quota, true).body;
    // The leading blank line is part of the check: it closes the event before, so the marker
    // stands as an event of its own.
    EXPECT_TRUE(responses.ends_with("\n\ndata: [DONE]\n\n"));
}

}  // namespace
