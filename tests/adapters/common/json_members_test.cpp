#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "adapters/common/json_members.hpp"
#include "adapters/common/model_text.hpp"
#include "core/json/parse.hpp"
#include "core/text/utf8.hpp"

namespace common = vorn::adapters::common;
namespace json = vorn::core::json;
using Texts = std::vector<std::string>;

namespace {
json::Array array(std::string_view text) {
    auto v = json::parse(text);
    EXPECT_TRUE(v && v->is_array()) << text;
    return v ? v->as_array() : json::Array{};
}
}  // namespace

TEST(JsonMembers, TextsNamesAndMessageContent) {
    EXPECT_EQ(common::text_members(array(R"([{"text":"a"},{"text":5},"text",{"text":""},{"x":"y"}])")),
              (Texts{"a", ""}));
    EXPECT_EQ(common::tool_call_names(array(
                  R"([{"function":{"name":"f"}},{"function":{}},{"function":{"name":1}},{"name":"g"},{"function":{"name":"h"}}])")),
              (Texts{"f", "h"}));
    EXPECT_EQ(common::message_content_texts(array(R"([
                  {"type":"reasoning","content":[{"text":"no"}]},
                  {"type":"message","content":[{"text":"one"},{"type":"refusal"},{"text":"two"}]},
                  {"type":"message"},
                  {"type":"message","content":{"text":"not an array"}},
                  {"type":"message","content":[{"text":3},{"text":"three"}]}])")),
              (Texts{"one", "two", "three"}));
}

TEST(JsonMembers, RequestStreamFlag) {
    struct Case {
        const char* body;
        std::optional<bool> want;
    };
    const Case cases[] = {
        {R"({"stream":true})", true}, {R"({"stream":false})", false}, {R"({"stream":"true"})", std::nullopt},
        {"[]", std::nullopt},         {R"({"model":"m"})", std::nullopt}, {"true", std::nullopt},
    };
    for (const auto& c : cases) {
        auto v = json::parse(c.body);
        ASSERT_TRUE(v) << c.body;
        EXPECT_EQ(common::request_stream_flag(&*v), c.want) << c.body;
    }
    EXPECT_EQ(common::request_stream_flag(nullptr), std::nullopt);
}

TEST(ModelText, RequireModelText) {
    std::string raw;
    for (int i = 0; i < 300; ++i) raw += "汉";
    auto missing = common::require_model_text(std::nullopt, raw);
    ASSERT_FALSE(missing);
    const std::string prefix = "模型没有返回文本：";
    ASSERT_TRUE(missing.error().message.starts_with(prefix));
    const std::string sample = missing.error().message.substr(prefix.size());
    EXPECT_EQ(vorn::core::text::scalar_count(sample), 240u);
    EXPECT_EQ(sample, raw.substr(0, 240 * 3));

    auto short_raw = common::require_model_text(std::nullopt, "{}");
    ASSERT_FALSE(short_raw);
    EXPECT_EQ(short_raw.error().message, "模型没有返回文本：{}");

    auto present = common::require_model_text(std::string("answer"), raw);
    ASSERT_TRUE(present);
    EXPECT_EQ(*present, "answer");
    EXPECT_EQ(*common::require_model_text(std::string(), "raw"), "");
}
