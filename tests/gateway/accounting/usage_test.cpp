// Where usage is read in the three formats, the estimates, and the model replacement of a
// buffered answer.
#include <gtest/gtest.h>

#include <vector>

#include "adapters/common/token_estimate.hpp"
#include "core/json/parse.hpp"
#include "gateway/accounting/usage.hpp"
#include "gateway/accounting/usage_scan.hpp"
#include "gateway/accounting/usage_text.hpp"

namespace gw = vorn::gateway;
namespace json = vorn::core::json;

namespace {

json::Value doc(std::string_view text) { return *json::parse(text); }

using Pair = std::optional<std::pair<std::uint64_t, std::uint64_t>>;

// The usage reports of a whole body, the last one kept.
std::optional<gw::UsageInfo> body_usage(std::string_view body) {
    std::optional<gw::UsageInfo> last;
    gw::for_each_usage_in_body(body, [&](const gw::UsageInfo& u) { last = u; });
    return last;
}

Pair pair_of(const std::optional<gw::UsageInfo>& u) {
    if (!u) return std::nullopt;
    return std::pair{u->input_tokens, u->output_tokens};
}

TEST(UsageExtract, JsonAndEventReadings) {
    struct Case {
        const char* body;
        Pair from_json;
        Pair from_event;
    };
    const Case cases[] = {
        {R"({"usage":{"prompt_tokens":10,"completion_tokens":5}})", std::pair{10, 5}, std::pair{10, 5}},
        {R"({"usage":{"input_tokens":10,"output_tokens":5}})", std::pair{10, 5}, std::pair{10, 5}},
        // A present but unusable first name decides for usage_from_json, falls through for events.
        {R"({"usage":{"prompt_tokens":null,"input_tokens":7,"output_tokens":3}})", std::pair{0, 3}, std::pair{7, 3}},
        {R"({"type":"response.completed","response":{"usage":{"input_tokens":4,"output_tokens":2}}})",
         std::pair{4, 2}, std::nullopt},
        {R"({"type":"message_start","message":{"usage":{"input_tokens":100,"output_tokens":1}}})", std::nullopt,
         std::pair{100, 1}},
        {R"({"usage":{"input_tokens":0,"output_tokens":0}})", std::nullopt, std::nullopt},
        {R"({"usage":{"prompt_tokens":-3,"completion_tokens":2.5}})", std::nullopt, std::nullopt},
        {R"({"usage":null})", std::nullopt, std::nullopt},
        {R"([1,2])", std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        auto v = doc(c.body);
        EXPECT_EQ(pair_of(gw::usage_from_json(v)), c.from_json) << c.body;
        EXPECT_EQ(gw::usage_from_event(v), c.from_event) << c.body;
    }
    auto info = gw::usage_in_value(doc(R"({"message":{"usage":{"input_tokens":100,"output_tokens":1}}})"));
    ASSERT_TRUE(info);
    EXPECT_EQ(info->input_tokens, 100u);
    auto est = gw::usage_from_json(doc(R"({"usage":{"input_tokens":3,"output_tokens":4,"vorn_estimated":true}})"));
    ASSERT_TRUE(est);
    EXPECT_TRUE(est->estimated);
}

TEST(UsageExtract, BodyTakesTheDocumentOrTheFirstDataLineWithUsage) {
    struct Case {
        std::string body;
        Pair usage;
    };
    const Case cases[] = {
        {R"({"id":"x","usage":{"prompt_tokens":1,"completion_tokens":2}})", std::pair{1, 2}},
        {": ping\n\ndata: {\"a\":1}\n\ndata: {\"usage\":{\"prompt_tokens\":3,\"completion_tokens\":4}}\n\n"
         "data: {\"usage\":{\"prompt_tokens\":30,\"completion_tokens\":40}}\n\ndata: [DONE]\n\n",
         std::pair{3, 4}},
        {"data:{\"usage\":{\"input_tokens\":5,\"output_tokens\":6}}\r\n\r\n", std::pair{5, 6}},
        {"data: not json\n\ndata: [DONE]\n\n", std::nullopt},
        {"", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(pair_of(gw::usage_from_body(c.body)), c.usage) << c.body;
}

// A whole body reports the document's usage once, else that of every "data:" line whose payload
// is a JSON object, each as the parse of that line gives it.
TEST(UsageExtract, BodyReportsEveryEventWithUsage) {
    struct Case {
        const char* name;
        std::string body;
        std::vector<std::pair<std::uint64_t, std::uint64_t>> reports;
    };
    const Case cases[] = {
        {"a document", R"({"usage":{"prompt_tokens":1,"completion_tokens":2}})", {{1, 2}}},
        {"a document without usage", R"({"id":"x"})", {}},
        {"events", "data: {\"usage\":{\"input_tokens\":3}}\n\n: ping\n\ndata: {\"a\":1}\n\n"
                   "data: {\"usage\":{\"output_tokens\":4}}\r\n\r\ndata: [DONE]\n\n",
         {{3, 0}, {0, 4}}},
        {"an event the parse refuses", "data: {\"x\":1e999,\"usage\":{\"input_tokens\":3}}\n\n"
                                       "data: {\"message\":{\"usage\":{\"input_tokens\":5}}}\n\n",
         {{5, 0}}},
        {"nothing readable", "data: not json\n\n", {}},
        {"empty", "", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::pair<std::uint64_t, std::uint64_t>> seen;
        gw::for_each_usage_in_body(c.body, [&](const gw::UsageInfo& u) { seen.emplace_back(u.input_tokens, u.output_tokens); });
        EXPECT_EQ(seen, c.reports);
    }
}

// The usage read from the text without a parse gives what the parse and `usage_in_value` give:
// the same counts, the same estimate flag, none where the parse finds none. Texts the reader
// leaves to the parse give the same too.
TEST(UsageExtract, TextReadingEqualsTheParse) {
    struct Case {
        const char* name;
        std::string text;
        std::optional<gw::UsageInfo> usage;
    };
    using U = gw::UsageInfo;
    const Case cases[] = {
        {"chat completion", R"({"id":"x","usage":{"prompt_tokens":42,"completion_tokens":30,"total_tokens":72}})", U{42, 30}},
        {"Responses names", R"({"usage":{"input_tokens":5,"output_tokens":6}})", U{5, 6}},
        {"no usage", R"({"id":"x","choices":[]})", std::nullopt},
        {"usage null", R"({"usage":null,"response":{"usage":{"input_tokens":1}}})", std::nullopt},
        {"usage a number", R"({"usage":7})", std::nullopt},
        {"usage empty", R"({"usage":{}})", std::nullopt},
        {"zero counts", R"({"usage":{"prompt_tokens":0,"completion_tokens":0}})", std::nullopt},
        {"nested details skipped", R"({"usage":{"prompt_tokens_details":{"cached_tokens":9,"x":[1e5]},"prompt_tokens":3,"completion_tokens":4}})", U{3, 4}},
        {"first name decides the answer reading", R"({"usage":{"prompt_tokens":null,"input_tokens":8,"completion_tokens":2}})", U{0, 2}},
        {"the event reading takes the next name", R"({"usage":{"prompt_tokens":"3","input_tokens":8,"completion_tokens":null,"output_tokens":0}})", U{8, 0}},
        {"a float is no count", R"({"usage":{"prompt_tokens":3.0,"completion_tokens":4}})", U{0, 4}},
        {"a negative is no count", R"({"usage":{"prompt_tokens":-3,"completion_tokens":4}})", U{0, 4}},
        {"minus zero counts zero", R"({"usage":{"prompt_tokens":-0,"input_tokens":5,"completion_tokens":4}})", U{0, 4}},
        {"the largest count", R"({"usage":{"prompt_tokens":18446744073709551615,"completion_tokens":1}})", U{18446744073709551615ull, 1}},
        {"beyond 64 bits", R"({"usage":{"prompt_tokens":18446744073709551616,"completion_tokens":1}})", U{0, 1}},
        {"a big negative", R"({"usage":{"prompt_tokens":-92233720368547758090,"completion_tokens":1}})", U{0, 1}},
        {"an exponent in the usage", R"({"usage":{"prompt_tokens":1e2,"completion_tokens":1}})", U{0, 1}},
        {"an exponent out of range", R"({"usage":{"prompt_tokens":1e999,"completion_tokens":1}})", std::nullopt},
        {"a long number out of range", R"({"usage":{"completion_tokens":1,"x":)" + std::string(400, '9') + "}}", std::nullopt},
        {"repeated names: the first", R"({"usage":{"prompt_tokens":1,"prompt_tokens":9,"completion_tokens":2}})", U{1, 2}},
        {"estimated", R"({"usage":{"prompt_tokens":1,"completion_tokens":2,"vorn_estimated":true}})", U{1, 2, true}},
        {"estimated not a bool", R"({"usage":{"prompt_tokens":1,"completion_tokens":2,"vorn_estimated":"true"}})", U{1, 2}},
        {"Responses completion", R"({"type":"response.completed","response":{"id":"r","output":[{"text":"e1"}],"usage":{"input_tokens":7,"output_tokens":8}}})", U{7, 8}},
        {"response without usage", R"({"response":{"id":"r"}})", std::nullopt},
        {"response not an object", R"({"response":[1,2],"usage":{"input_tokens":1}})", U{1, 0}},
        {"Anthropic message start", R"({"type":"message_start","message":{"id":"m","usage":{"input_tokens":11,"output_tokens":1}}})", U{11, 1}},
        {"message usage null", R"({"message":{"usage":null}})", std::nullopt},
        {"message a string", R"({"message":"usage"})", std::nullopt},
        {"top usage wins over the message", R"({"usage":{"output_tokens":3},"message":{"usage":{"input_tokens":11}}})", U{0, 3}},
        {"Anthropic delta", R"({"type":"message_delta","delta":{"stop_reason":"end_turn"},"usage":{"output_tokens":15}})", U{0, 15}},
        {"repeated usage", R"({"usage":{"input_tokens":1},"usage":{"input_tokens":2}})", U{1, 0}},
        {"repeated usage in the message", R"({"message":{"usage":{"input_tokens":1},"usage":{"input_tokens":2}}})", U{1, 0}},
        {"an escaped key in the usage", R"({"usage":{"input\u005ftokens":4}})", U{4, 0}},
        {"an escaped top-level key", R"({"us\u0061ge":{"input_tokens":4}})", U{4, 0}},
        {"strings holding the names", R"({"note":"\"usage\":{\"input_tokens\":9}","usage":{"output_tokens":2}})", U{0, 2}},
        {"white space", " {\n \"usage\" : { \"prompt_tokens\" : 4 ,\t\"completion_tokens\" : 5 } }\r\n", U{4, 5}},
        {"not JSON", R"({"usage":{"input_tokens":4},)", std::nullopt},
        {"not an object", R"([{"usage":{"input_tokens":4}}])", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto parsed = json::parse(c.text);
        const std::optional<gw::UsageInfo> by_parse = parsed ? gw::usage_in_value(*parsed) : std::nullopt;
        EXPECT_EQ(by_parse, c.usage);
        EXPECT_EQ(gw::usage_in_text(c.text), c.usage);
        EXPECT_EQ(body_usage(c.text), c.usage);
        if (auto scanned = gw::usage_scan::scanned_usage(c.text)) {
            EXPECT_EQ(*scanned, c.usage);
        }
    }
    // A number out of range outside the usage: the parse refuses the whole text.
    for (const char* text : {R"({"x":1e999,"usage":{"input_tokens":4}})", R"({"usage":{"input_tokens":4},"x":[-1E+400]})"}) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(json::parse(text).has_value());
        EXPECT_EQ(gw::usage_in_text(text), std::nullopt);
        EXPECT_EQ(body_usage(text), std::nullopt);
    }
    EXPECT_EQ(gw::usage_in_text(R"({"x":1e5,"usage":{"input_tokens":4}})"), (gw::UsageInfo{4, 0}));
}

TEST(UsageExtract, TextEstimates) {
    EXPECT_EQ(vorn::adapters::common::estimate_text_tokens(""), 1u);
    EXPECT_EQ(vorn::adapters::common::estimate_text_tokens("abcd"), 1u);
    EXPECT_EQ(vorn::adapters::common::estimate_text_tokens("abcde"), 2u);
    EXPECT_EQ(vorn::adapters::common::estimate_text_tokens("你好"), 2u);
    EXPECT_EQ(vorn::adapters::common::estimate_text_tokens("a\n"), 2u);  // a line feed counts one

    // The running form gives the same count whatever the pieces, UTF-8 split included.
    std::string text = "héllo 世界 done; printable runs longer than eight bytes ~~~~~~~~\tand\x7f\x1f controls 0123456789";
    for (std::size_t cut = 0; cut <= text.size(); ++cut) {
        gw::TextTokenEstimate e;
        e.add(std::string_view(text).substr(0, cut));
        e.add(std::string_view(text).substr(cut));
        EXPECT_EQ(e.tokens(), vorn::adapters::common::estimate_text_tokens(text)) << cut;
    }

    // Every byte value at every place of two words, alone and next to each kind of byte: the
    // count read eight bytes at a time is the count byte by byte, to the quarter (the padding
    // of one to three printable bytes shows where the quarters round).
    const unsigned char neighbours[] = {'x', 0x00, 0x1f, 0x20, 0x7e, 0x7f, 0x80, 0xbf, 0xc0, 0xe4, 0xff};
    for (int value = 0; value < 256; ++value) {
        for (std::size_t at = 0; at < 16; ++at) {
            for (const unsigned char next : neighbours) {
                std::string bytes(16, 'x');
                bytes[at] = static_cast<char>(value);
                if (at + 1 < bytes.size()) bytes[at + 1] = static_cast<char>(next);
                for (const std::string_view pad : {"", "a", "aa", "aaa"}) {
                    const std::string padded = bytes + std::string(pad);
                    gw::TextTokenEstimate e;
                    e.add(padded);
                    ASSERT_EQ(e.tokens(), vorn::adapters::common::estimate_text_tokens(padded))
                        << value << " at " << at << " before " << int{next};
                }
            }
        }
    }
}

TEST(UsageExtract, RequestEstimateSumsMessageInstructionAndToolTexts) {
    // "abcd" 1 + "你好" 2 + system "abcdefgh" 2 + tool {"name":"t"} (12 chars) 3 = 8
    std::string body =
        R"({"model":"m","system":"abcdefgh","messages":[{"role":"user","content":"abcd"},)"
        R"({"role":"assistant","content":[{"type":"text","text":"你好"}]}],"tools":[{"name":"t"}]})";
    EXPECT_EQ(gw::estimate_request_tokens(body), 8u);
    // Responses: instructions and input items.
    std::string responses = R"({"instructions":"abcd","input":[{"role":"user","content":[{"type":"input_text","text":"abcd"}]}]})";
    EXPECT_EQ(gw::estimate_request_tokens(responses), 2u);
    EXPECT_EQ(gw::estimate_request_tokens(R"({"input":"abcdabcd"})"), 2u);
    EXPECT_EQ(gw::estimate_request_tokens(std::nullopt), 0u);
    EXPECT_EQ(gw::estimate_request_tokens("not json!"), 3u);
}

TEST(ModelRewrite, JsonDocuments) {
    EXPECT_EQ(gw::replace_json_model(R"({"b":1,"model":"x","a":2})", "m"), R"({"a":2,"b":1,"model":"m"})");
    EXPECT_EQ(gw::replace_json_model(R"({"model":{"deep":1},"z":{"y":1,"x":2}})", "m"),
              R"({"model":"m","z":{"x":2,"y":1}})");
    for (const char* same : {"not json", "[1,2]", R"({"b":1, "a":2})", ""})
        EXPECT_EQ(gw::replace_json_model(same, "m"), same);
    EXPECT_EQ(gw::finish_buffered_body("", "m"), "");
    EXPECT_EQ(gw::rewrite_body_model("  {\"model\":\"x\"}", "m"), R"({"model":"m"})");
}

TEST(ModelRewrite, EventBodiesChangeOnlyDataJsonWithModel) {
    const std::string body =
        ": comment\n"
        "event: message\n"
        "data: {\"model\":\"up\",\"id\":1}\n"
        "\n"
        "data: {\"id\":2}\r\n"
        "data: {\"model\":\"up\"}\r\n"
        "\r\n"
        "data: [DONE]\n\n";
    const std::string expected =
        ": comment\n"
        "event: message\n"
        "data: {\"id\":1,\"model\":\"mine\"}\n"
        "\n"
        "data: {\"id\":2}\r\n"
        "data: {\"model\":\"mine\"}\r\n"
        "\r\n"
        "data: [DONE]\n\n";
    EXPECT_EQ(gw::rewrite_body_model(body, "mine"), expected);
    const std::string bad = "data: {\"model\":\"\xff\"}\n\n";
    EXPECT_EQ(gw::rewrite_body_model(bad, "mine"), bad);
}

}  // namespace
