// Where usage is read in the three formats, the estimates, and the model replacement of a
// buffered answer.
#include <gtest/gtest.h>

#include "adapters/common/token_estimate.hpp"
#include "core/json/parse.hpp"
#include "gateway/accounting/usage.hpp"

namespace gw = vorn::gateway;
namespace json = vorn::core::json;

namespace {

json::Value doc(std::string_view text) { return *json::parse(text); }

using Pair = std::optional<std::pair<std::uint64_t, std::uint64_t>>;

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
