#include "adapters/anthropic_chat/block_text.hpp"

#include <gtest/gtest.h>

#include "core/json/parse.hpp"

namespace ac = vorn::adapters::anthropic_chat;
namespace json = vorn::core::json;

// The two text rules of content blocks: a text block's text (text_block_text), and that or a
// tool result's content (joinable_block_text, in both its copying and its taking form).
TEST(BlockText, TextAndToolResultRules) {
    struct Case {
        const char* block;
        std::optional<std::string> text;      // text_block_text
        std::optional<std::string> joinable;  // joinable_block_text
    };
    const Case cases[] = {
        {R"({"type":"text","text":"hi"})", "hi", "hi"},
        {R"({"type":"text","text":""})", "", ""},
        {R"({"type":"Text","text":"hi"})", std::nullopt, std::nullopt},
        {R"({"type":"text","text":7})", std::nullopt, std::nullopt},
        {R"({"type":"text"})", std::nullopt, std::nullopt},
        {R"({"text":"no type"})", std::nullopt, std::nullopt},
        {R"({"type":1,"text":"x"})", std::nullopt, std::nullopt},
        {R"({"type":"image","text":"x"})", std::nullopt, std::nullopt},
        {R"("text")", std::nullopt, std::nullopt},
        {R"(["text"])", std::nullopt, std::nullopt},
        {R"(null)", std::nullopt, std::nullopt},
        {R"({"type":"tool_result","content":[{"type":"text","text":"out"}]})", std::nullopt, "out"},
        {R"({"type":"tool_result","content":[{"type":"text","text":"a"},{"type":"image"},{"type":"text","text":"b"}]})",
         std::nullopt, "a\nb"},
        {R"({"type":"tool_result","content":"plain"})", std::nullopt, "plain"},
        {R"({"type":"tool_result","content":""})", std::nullopt, std::nullopt},
        {R"({"type":"tool_result","content":[]})", std::nullopt, std::nullopt},
        {R"({"type":"tool_result","content":42})", std::nullopt, std::nullopt},
        {R"({"type":"tool_result"})", std::nullopt, std::nullopt},
        {R"({"type":"tool_result","text":"ignored"})", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        auto block = json::parse_value(c.block);
        ASSERT_TRUE(block) << c.block;
        EXPECT_EQ(ac::text_block_text(*block), c.text) << c.block;
        EXPECT_EQ(ac::joinable_block_text(*block), c.joinable) << c.block;
        // The form that takes the text out of the block gives the same.
        EXPECT_EQ(ac::joinable_block_text(json::Value(*block)), c.joinable) << c.block;
    }
}
