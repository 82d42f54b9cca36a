// Judging a provider's 2xx answer, the error-text limit and the report's JSON form.

#include <gtest/gtest.h>

#include <string>

#include "core/record/record.hpp"
#include "routing/probe/probe_report_schema.hpp"

using namespace vorn::routing::probe;
namespace record = vorn::core::record;

namespace {

struct AnswerCase {
    const char* what;
    ReplyFormat format;
    std::string body;
    std::uint64_t latency;
    bool ok;
    std::string reply_or_error;  // the reply when ok, else the error (or its start, see prefix)
    std::uint32_t tokens = 0;
    bool estimated = false;
    double speed = 0.0;
    bool error_is_prefix = false;
};

TEST(ProbeAnswer, JudgesAnswerBodies) {
    const std::string empty = std::string(empty_reply_text);
    const AnswerCase cases[] = {
        {"trimmed reply, reported tokens", ReplyFormat::OpenAi,
         R"({"choices":[{"message":{"content":" 在 "}}],"usage":{"completion_tokens":12}})", 1500, true, "在", 12, false,
         8.0},
        {"empty choices", ReplyFormat::OpenAi, R"({"choices":[]})", 10, false, empty},
        {"no choices", ReplyFormat::OpenAi, R"({"id":"x"})", 10, false, empty},
        {"null content", ReplyFormat::OpenAi, R"({"choices":[{"message":{"content":null}}]})", 10, false, empty},
        {"blank content", ReplyFormat::OpenAi, R"({"choices":[{"message":{"content":" \n\t "}}]})", 10, false, empty},
        {"choices not an array", ReplyFormat::OpenAi, R"({"choices":{"message":{"content":"x"}}})", 10, false, empty},
        {"zero usage, two characters", ReplyFormat::OpenAi,
         R"({"choices":[{"message":{"content":"在的"}}],"usage":{"completion_tokens":0}})", 1000, true, "在的", 1, true,
         1.0},
        {"no usage, nine characters", ReplyFormat::OpenAi, R"({"choices":[{"message":{"content":"123456789"}}]})",
         500, true, "123456789", 3, true, 6.0},
        {"five characters", ReplyFormat::OpenAi, R"({"choices":[{"message":{"content":"hello"}}]})", 1000, true,
         "hello", 2, true, 2.0},
        {"tokens written as a float", ReplyFormat::OpenAi,
         R"({"choices":[{"message":{"content":"abcd"}}],"usage":{"completion_tokens":12.0}})", 1000, true, "abcd", 1,
         true, 1.0},
        {"tokens with an exponent", ReplyFormat::OpenAi,
         R"({"choices":[{"message":{"content":"abcd"}}],"usage":{"completion_tokens":1e1}})", 1000, true, "abcd", 1,
         true, 1.0},
        {"negative tokens", ReplyFormat::OpenAi,
         R"({"choices":[{"message":{"content":"abcd"}}],"usage":{"completion_tokens":-3}})", 1000, true, "abcd", 1,
         true, 1.0},
        {"tokens as text", ReplyFormat::OpenAi,
         R"({"choices":[{"message":{"content":"abcd"}}],"usage":{"completion_tokens":"9"}})", 1000, true, "abcd", 1,
         true, 1.0},
        {"content parts joined", ReplyFormat::OpenAi,
         R"({"choices":[{"message":{"content":[{"type":"text","text":"a"},{"type":"image"},{"text":5},{"text":"b"}]}}]})",
         1000, true, "ab", 1, true, 1.0},
        {"latency zero", ReplyFormat::OpenAi,
         R"({"choices":[{"message":{"content":"x"}}],"usage":{"completion_tokens":4}})", 0, true, "x", 4, false, 0.0},
        {"anthropic content blocks", ReplyFormat::Anthropic,
         R"({"content":[{"type":"thinking","thinking":"..."},{"type":"text","text":" 在 "}],"usage":{"output_tokens":7}})",
         2000, true, "在", 7, false, 3.5},
        {"anthropic reads no choices", ReplyFormat::Anthropic, R"({"choices":[{"message":{"content":"x"}}]})", 10,
         false, empty},
        {"openai ignores output_tokens", ReplyFormat::OpenAi,
         R"({"choices":[{"message":{"content":"abcdefgh"}}],"usage":{"output_tokens":9}})", 1000, true, "abcdefgh", 2,
         true, 2.0},
        {"html page", ReplyFormat::OpenAi, "<html><body>Bad gateway</body></html>", 10, false,
         std::string(not_json_prefix), 0, false, 0.0, true},
        {"trailing text", ReplyFormat::OpenAi, R"({"choices":[]} x)", 10, false, std::string(not_json_prefix), 0, false,
         0.0, true},
        {"empty body", ReplyFormat::OpenAi, "", 10, false, std::string(not_json_prefix), 0, false, 0.0, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ProbeReport r = parse_probe_answer(c.body, c.format, c.latency);
        EXPECT_EQ(r.ok, c.ok);
        EXPECT_EQ(r.latency_ms, c.latency);
        if (c.ok) {
            EXPECT_EQ(r.reply, c.reply_or_error);
            EXPECT_FALSE(r.error);
            EXPECT_EQ(r.completion_tokens, c.tokens);
            EXPECT_EQ(r.estimated, c.estimated);
            EXPECT_DOUBLE_EQ(r.tokens_per_sec, c.speed);
        } else {
            ASSERT_TRUE(r.error);
            if (c.error_is_prefix) {
                EXPECT_TRUE(r.error->starts_with(c.reply_or_error)) << *r.error;
                EXPECT_GT(r.error->size(), c.reply_or_error.size()) << "the reader's message follows";
            } else {
                EXPECT_EQ(*r.error, c.reply_or_error);
            }
            EXPECT_FALSE(r.reply);
            EXPECT_EQ(r.completion_tokens, 0u);
            EXPECT_FALSE(r.estimated);
            EXPECT_EQ(r.tokens_per_sec, 0.0);
        }
    }
}

TEST(ProbeAnswer, ReportJsonForm) {
    ProbeReport ok = parse_probe_answer(R"({"choices":[{"message":{"content":" 在 "}}],"usage":{"completion_tokens":12}})",
                                        ReplyFormat::OpenAi, 1500);
    EXPECT_EQ(record::write_json(ok),
              R"({"ok":true,"reply":"在","latencyMs":1500,"tokensPerSec":8.0,"completionTokens":12,"estimated":false,"error":null})");
    EXPECT_EQ(record::write_json(probe_failure_report(7, "x")),
              R"({"ok":false,"reply":null,"latencyMs":7,"tokensPerSec":0.0,"completionTokens":0,"estimated":false,"error":"x"})");
}

TEST(ProbeAnswer, ErrorTextLimitCountsCharacters) {
    const std::string ascii300(300, 'a');
    EXPECT_EQ(truncate_message(ascii300), ascii300);
    EXPECT_EQ(truncate_message(std::string(400, 'a')), ascii300 + "…");
    std::string han;
    for (int i = 0; i < 301; ++i) han += "错";
    std::string han300 = han.substr(0, 300 * 3);
    EXPECT_EQ(truncate_message(han.substr(0, 300 * 3)), han300);
    EXPECT_EQ(truncate_message(han), han300 + "…");
    EXPECT_EQ(truncate_message(""), "");
    EXPECT_EQ(probe_failure_report(3, std::string(400, 'b')).error, std::string(300, 'b') + "…");
    // A failure message of 1000 characters is cut to 300 and "…"; one of exactly 300 stays whole.
    EXPECT_EQ(probe_failure_report(3, std::string(1000, 'c')).error, std::string(300, 'c') + "…");
    EXPECT_EQ(probe_failure_report(3, han300).error, han300);
}

TEST(ProbeAnswer, ReplyTextOfContentValues) {
    using vorn::core::json::Value;
    EXPECT_EQ(extract_reply_text(Value("x")), "x");
    EXPECT_EQ(extract_reply_text(Value(nullptr)), "");
    EXPECT_EQ(extract_reply_text(Value(5)), "");
    Value parts = Value::array();
    parts.push("bare strings are skipped");
    Value part = Value::object();
    part.set("text", "t");
    parts.push(part);
    parts.push(part);
    EXPECT_EQ(extract_reply_text(parts), "tt");
}

}  // namespace
