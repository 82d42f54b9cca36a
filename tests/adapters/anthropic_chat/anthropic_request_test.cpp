#include <gtest/gtest.h>

#include <optional>
#include <iterator>
#include <string>
#include <utility>

#include "adapters/anthropic_chat/block_text.hpp"
#include "adapters/anthropic_chat/request.hpp"
#include "adapters/anthropic_chat/translator.hpp"
#include "core/json/parse.hpp"

namespace ac = vorn::adapters::anthropic_chat;

namespace {

struct RequestCase {
    const char* name;
    std::string body;
    std::optional<std::uint32_t> default_max_tokens;
    std::string expected;  // the whole converted body
};

TEST(AnthropicRequest, ConvertsBodies) {
    const RequestCase cases[] = {
        {"empty body", R"({})", std::nullopt, R"({"messages":[],"model":"up-model","stream":false})"},
        {"empty body with a default limit", R"({})", 4096,
         R"({"max_tokens":4096,"messages":[],"model":"up-model","stream":false})"},
        {"stream with usage, any, stop sequences",
         R"({"messages":[{"role":"user","content":"hi"}],"stream":true,"tool_choice":{"type":"any"},"stop_sequences":["x"]})",
         std::nullopt,
         R"({"messages":[{"content":"hi","role":"user"}],"model":"up-model","stop":["x"],"stream":true,"stream_options":{"include_usage":true},"tool_choice":"required"})"},
        {"stream given as a string is no stream", R"({"max_tokens":null,"max_tokens_to_sample":100,"stream":"true"})",
         std::nullopt, R"({"messages":[],"model":"up-model","stream":false})"},
        {"null max_tokens falls to the default, not to max_tokens_to_sample",
         R"({"max_tokens":null,"max_tokens_to_sample":100})", 7,
         R"({"max_tokens":7,"messages":[],"model":"up-model","stream":false})"},
        {"max_tokens_to_sample when max_tokens is absent", R"({"max_tokens_to_sample":100})", 7,
         R"({"max_tokens":100,"messages":[],"model":"up-model","stream":false})"},
        {"client values kept as written; model and thinking dropped",
         R"({"model":"claude-x","thinking":{"type":"enabled"},"max_tokens":1024,"temperature":0.70,"top_p":null,"metadata":{}})",
         16, R"({"max_tokens":1024,"messages":[],"model":"up-model","stream":false,"temperature":0.70})"},
        {"system string first", R"({"system":"be brief","messages":[{"role":"user","content":"q"}]})", std::nullopt,
         R"({"messages":[{"content":"be brief","role":"system"},{"content":"q","role":"user"}],"model":"up-model","stream":false})"},
        {"system blocks joined",
         R"({"system":[{"type":"text","text":"a","cache_control":{"type":"ephemeral"}},{"type":"image"},{"type":"text","text":"b"}]})",
         std::nullopt, R"({"messages":[{"content":"a\nb","role":"system"}],"model":"up-model","stream":false})"},
        {"empty system gives no message", R"({"system":"","messages":[]})", std::nullopt,
         R"({"messages":[],"model":"up-model","stream":false})"},
        {"odd turns: empty string kept, other contents dropped, role defaulted",
         R"({"messages":[{"role":"user","content":""},{"role":"user","content":5},{"role":"user"},7,{"content":"x"}]})",
         std::nullopt,
         R"({"messages":[{"content":"","role":"user"},{"content":"x","role":"user"}],"model":"up-model","stream":false})"},
        {"user text and images: one text part first",
         R"({"messages":[{"role":"user","content":[{"type":"image","source":{"type":"url","url":"http://i/1.png","media_type":"image/png"}},{"type":"text","text":"look"},{"type":"image","source":{"type":"base64","media_type":"image/jpeg","data":"QUJD"}},{"type":"text","text":"here"}]}]})",
         std::nullopt,
         R"({"messages":[{"content":[{"text":"look\nhere","type":"text"},{"image_url":{"url":"http://i/1.png"},"type":"image_url"},{"image_url":{"url":"data:image/jpeg;base64,QUJD"},"type":"image_url"}],"role":"user"}],"model":"up-model","stream":false})"},
        {"unusable images are dropped",
         R"({"messages":[{"role":"user","content":[{"type":"image","source":{"type":"url","url":"http://i"}},{"type":"image","source":{"type":"file","media_type":"image/png"}},{"type":"image","source":{"type":"base64","media_type":"image/png"}},{"type":"image"},{"type":"text","text":"t"}]}]})",
         std::nullopt, R"({"messages":[{"content":"t","role":"user"}],"model":"up-model","stream":false})"},
        {"images only",
         R"({"messages":[{"role":"user","content":[{"type":"image","source":{"type":"url","url":"u","media_type":"m"}}]}]})",
         std::nullopt,
         R"({"messages":[{"content":[{"image_url":{"url":"u"},"type":"image_url"}],"role":"user"}],"model":"up-model","stream":false})"},
        {"tool results come before the user's text of the same turn",
         R"({"messages":[{"role":"user","content":[{"type":"tool_result","tool_use_id":"t1","content":[{"type":"text","text":"out"}],"is_error":true},{"type":"text","text":"next"}]}]})",
         std::nullopt,
         R"({"messages":[{"content":"out","role":"tool","tool_call_id":"t1"},{"content":"next","role":"user"}],"model":"up-model","stream":false})"},
        {"only tool results; missing id and content",
         R"({"messages":[{"role":"user","content":[{"type":"tool_result","tool_use_id":"a","content":"x"},{"type":"tool_result"}]}]})",
         std::nullopt,
         R"({"messages":[{"content":"x","role":"tool","tool_call_id":"a"},{"content":"","role":"tool","tool_call_id":""}],"model":"up-model","stream":false})"},
        {"user thinking and untyped blocks skipped, empty texts kept",
         R"({"messages":[{"role":"user","content":[{"type":"thinking","thinking":"x"},{"text":"no type"},{"type":"text","text":""},{"type":"text","text":"b"}]}]})",
         std::nullopt, R"({"messages":[{"content":"\nb","role":"user"}],"model":"up-model","stream":false})"},
        {"assistant text, thinking marker and tool calls",
         R"({"messages":[{"role":"assistant","content":[{"type":"thinking","thinking":"hmm","signature":"s"},{"type":"text","text":"ok"},{"type":"tool_use","id":"t1","name":"read","input":{"path":"a","b":[1,2]}},{"type":"tool_use","id":"t2","name":"ls"},{"type":"tool_use","input":null}]}]})",
         std::nullopt,
         R"({"messages":[{"content":"[thinking]\nhmm\nok","role":"assistant","tool_calls":[{"function":{"arguments":"{\"b\":[1,2],\"path\":\"a\"}","name":"read"},"id":"t1","type":"function"},{"function":{"arguments":"{}","name":"ls"},"id":"t2","type":"function"},{"function":{"arguments":"null","name":"tool"},"id":"tool","type":"function"}]}],"model":"up-model","stream":false})"},
        {"assistant with only tool calls has null content",
         R"({"messages":[{"role":"assistant","content":[{"type":"tool_use","id":"t","name":"n","input":{}}]}]})",
         std::nullopt,
         R"({"messages":[{"content":null,"role":"assistant","tool_calls":[{"function":{"arguments":"{}","name":"n"},"id":"t","type":"function"}]}],"model":"up-model","stream":false})"},
        {"assistant with nothing usable gives no message",
         R"({"messages":[{"role":"assistant","content":[{"type":"redacted_thinking","data":"x"},{"type":"image"}]}]})",
         std::nullopt, R"({"messages":[],"model":"up-model","stream":false})"},
        {"other roles keep only text blocks",
         R"({"messages":[{"role":"system","content":[{"type":"text","text":"s1"},{"type":"tool_result","content":"no"},{"type":"text","text":"s2"}]},{"role":"developer","content":[{"type":"image"}]}]})",
         std::nullopt, R"({"messages":[{"content":"s1\ns2","role":"system"}],"model":"up-model","stream":false})"},
    };
    for (const auto& c : cases) {
        auto r = ac::anthropic_request_to_chat(c.body, "up-model", c.default_max_tokens);
        ASSERT_TRUE(r.has_value()) << c.name;
        EXPECT_EQ(*r, c.expected) << c.name;
    }
}

TEST(AnthropicRequest, ConvertsToolsAndToolChoice) {
    struct Case {
        std::string tools_and_choice;  // members spliced into the request object
        std::string expected_tail;     // the converted members after "stream":false
    };
    const Case cases[] = {
        {R"("tools":[{"name":"read","description":"Read a file","input_schema":{"type":"object","required":["p"],"properties":{"p":{"type":"string"}}},"cache_control":{}},{"name":"bare"},{"name":"nul","input_schema":null},{"description":"no name"}])",
         R"("tools":[{"function":{"description":"Read a file","name":"read","parameters":{"properties":{"p":{"type":"string"}},"required":["p"],"type":"object"}},"type":"function"},{"function":{"description":"","name":"bare","parameters":{"properties":{},"type":"object"}},"type":"function"},{"function":{"description":"","name":"nul","parameters":null},"type":"function"}])"},
        {R"("tools":[{"description":"x"}])", R"("tools":[])"},
        {R"("tools":null)", R"("tools":null)"},
        {R"("tools":{"a":1})", R"("tools":{"a":1})"},
        {R"("tool_choice":"any")", R"("tool_choice":"required")"},
        {R"("tool_choice":"auto")", R"("tool_choice":"auto")"},
        {R"("tool_choice":"none")", R"("tool_choice":"none")"},
        {R"("tool_choice":"odd")", R"("tool_choice":"odd")"},
        {R"("tool_choice":{"type":"auto","disable_parallel_tool_use":true})", R"("tool_choice":"auto")"},
        {R"("tool_choice":{"type":"none"})", R"("tool_choice":"none")"},
        {R"("tool_choice":{"type":"tool","name":"read","x":1})",
         R"("tool_choice":{"function":{"name":"read"},"type":"function"})"},
        {R"("tool_choice":{"type":"tool"})", R"("tool_choice":{"function":{"name":""},"type":"function"})"},
        {R"("tool_choice":{"type":"other","b":2})", R"("tool_choice":{"b":2,"type":"other"})"},
        {R"("tool_choice":{"name":"x"})", R"("tool_choice":{"name":"x"})"},
        {R"("tool_choice":null)", R"("tool_choice":null)"},
        {R"("tool_choice":[1])", R"("tool_choice":[1])"},
    };
    for (const auto& c : cases) {
        auto r = ac::anthropic_request_to_chat("{" + c.tools_and_choice + "}", "m", std::nullopt);
        ASSERT_TRUE(r.has_value()) << c.tools_and_choice;
        EXPECT_EQ(*r, R"({"messages":[],"model":"m","stream":false,)" + c.expected_tail + "}") << c.tools_and_choice;
    }
}

TEST(AnthropicRequest, MultiTurnToolConversationKeepsToolMessagesAfterTheirCall) {
    const std::string body = R"({"system":"sys","messages":[
        {"role":"user","content":"list files"},
        {"role":"assistant","content":[{"type":"text","text":"Listing."},{"type":"tool_use","id":"toolu_1","name":"ls","input":{"dir":"."}},{"type":"tool_use","id":"toolu_2","name":"pwd","input":{}}]},
        {"role":"user","content":[{"type":"tool_result","tool_use_id":"toolu_1","content":"a.txt"},{"type":"tool_result","tool_use_id":"toolu_2","content":[{"type":"text","text":"/w"}]},{"type":"text","text":"now read a.txt"}]},
        {"role":"assistant","content":"Done."},
        {"role":"user","content":[{"type":"text","text":"thanks"}]}]})";
    auto r = ac::anthropic_request_to_chat(body, "m", std::nullopt);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(*r,
              R"({"messages":[{"content":"sys","role":"system"},{"content":"list files","role":"user"},)"
              R"({"content":"Listing.","role":"assistant","tool_calls":[{"function":{"arguments":"{\"dir\":\".\"}","name":"ls"},"id":"toolu_1","type":"function"},{"function":{"arguments":"{}","name":"pwd"},"id":"toolu_2","type":"function"}]},)"
              R"({"content":"a.txt","role":"tool","tool_call_id":"toolu_1"},{"content":"/w","role":"tool","tool_call_id":"toolu_2"},)"
              R"({"content":"now read a.txt","role":"user"},{"content":"Done.","role":"assistant"},{"content":"thanks","role":"user"}],"model":"m","stream":false})");
}

TEST(AnthropicRequest, ContentTextJoinsTextAndToolResultBlocks) {
    auto v = vorn::core::json::parse(
        R"([{"type":"text","text":"a"},{"type":"tool_result","content":"b"},{"type":"tool_result","content":""},{"type":"image"},{"type":"text","text":"c"}])");
    ASSERT_TRUE(v.has_value());
    EXPECT_EQ(ac::content_text(*v), "a\nb\nc");
    // Taking the texts out of the blocks (nested tool results included) gives the same.
    auto nested = vorn::core::json::parse(
        R"([{"type":"text","text":"a"},{"type":"tool_result","content":[{"type":"text","text":"b"},{"type":"tool_result","content":"c"}]},{"type":"text","text":7},{"type":"text","text":"d"}])");
    ASSERT_TRUE(nested.has_value());
    EXPECT_EQ(ac::content_text(*nested), "a\nb\nc\nd");
    EXPECT_EQ(ac::content_text(vorn::core::json::Value(*nested)), "a\nb\nc\nd");
    EXPECT_EQ(ac::content_text(vorn::core::json::Value(*v)), "a\nb\nc");
    EXPECT_EQ(ac::content_text(vorn::core::json::Value("s")), "s");
    EXPECT_EQ(ac::content_text(vorn::core::json::Value(3)), "");
}

// The translator converts once and keeps the text: each attempt's body (another model, a fill
// or none), and the last one that takes the kept text, is what converting the request for that
// attempt gives. A body nested so deep that its converted form is past the scan's limit is kept
// as a tree and gives the same.
TEST(AnthropicRequest, TranslatorAttemptsGiveWhatTheirOwnConversionGives) {
    std::string deep_schema;
    for (int i = 0; i < vorn::core::json::max_depth - 4; ++i) deep_schema += "[";
    for (int i = 0; i < vorn::core::json::max_depth - 4; ++i) deep_schema += "]";
    const std::string bodies[] = {
        R"({})",
        R"({"max_tokens":9,"stream":true,"system":"s","messages":[{"role":"user","content":"hi"},{"role":"assistant","content":[{"type":"text","text":"a"},{"type":"tool_use","id":"t","name":"n","input":{"b":1,"a":2}}]}]})",
        R"({"max_tokens":null,"max_tokens_to_sample":5,"messages":[{"role":"user","content":[{"type":"image","source":{"type":"base64","media_type":"image/png","data":"QUJD"}},{"type":"text","text":"look"}]}]})",
        R"({"max_tokens_to_sample":5,"temperature":0.50,"tools":[{"name":"x","input_schema":{"type":"object"}}],"tool_choice":{"type":"any"}})",
        R"({"messages":[{"role":"user","content":"q"}],"tools":[{"name":"deep","input_schema":{"a":)" + deep_schema + "}}]}",
    };
    const std::pair<const char*, std::optional<std::uint32_t>> attempts[] = {
        {"first-model", 100}, {"second \"quoted\" model", std::nullopt}, {"", 7}, {"last", 4096}};
    for (const std::string& body : bodies) {
        SCOPED_TRACE(body.substr(0, 120));
        ASSERT_TRUE(vorn::core::json::parse(body).has_value());
        auto t = ac::AnthropicChatTranslator::create(body, "client-model");
        ASSERT_TRUE(t.has_value());
        for (std::size_t i = 0; i < std::size(attempts); ++i) {
            const auto& [model, fill] = attempts[i];
            auto expected = ac::anthropic_request_to_chat(body, model, fill);
            ASSERT_TRUE(expected.has_value());
            const bool last = i + 1 == std::size(attempts);
            auto got = last ? (*t)->take_chat_request(model, fill) : (*t)->chat_request(model, fill);
            ASSERT_TRUE(got.has_value()) << model;
            EXPECT_EQ(*got, *expected) << model;
        }
        // The kept text was handed over.
        EXPECT_FALSE((*t)->chat_request("m", std::nullopt).has_value());
    }
}

TEST(AnthropicRequest, BodyThatIsNotJsonFailsWithTheParserErrorAsCause) {
    auto r = ac::anthropic_request_to_chat("{nope", "m", std::nullopt);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, "Anthropic 请求体不是合法 JSON");
    ASSERT_EQ(r.error().causes.size(), 1u);
    EXPECT_NE(r.error().causes[0].find("line 1"), std::string::npos);
}

}  // namespace
