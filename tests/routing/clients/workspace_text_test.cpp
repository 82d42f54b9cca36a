#include <gtest/gtest.h>

#include "core/json/parse.hpp"
#include "core/json/write.hpp"
#include "routing/clients/workspace_text.hpp"

namespace json = vorn::core::json;
using vorn::routing::WorkspaceRules;

namespace {

WorkspaceRules rules_with(bool enabled, bool docs, std::string tpl = "") {
    WorkspaceRules r;
    r.enabled = enabled;
    r.rules_text = "  be brief  ";
    r.docs_enabled = docs;
    r.doc_habits = {{true, " README.md ", " overview "}, {false, "OFF.md", ""}, {true, "  ", "blank path"},
                    {true, "docs/map.md", ""}};
    r.inject_template = std::move(tpl);
    return r;
}

TEST(WorkspaceText, InjectionParts) {
    EXPECT_EQ(vorn::routing::workspace_inject_text(rules_with(true, false)), "[VORN 全局规则]\nbe brief");
    EXPECT_EQ(vorn::routing::workspace_inject_text(rules_with(false, true, "Read:\n{docs}\nEnd")),
              "Read:\n- `README.md`\n  作用与说明：overview\n- `docs/map.md`\nEnd");
    EXPECT_EQ(vorn::routing::workspace_inject_text(rules_with(true, true, "Docs")),
              "[VORN 全局规则]\nbe brief\n\nDocs\n- `README.md`\n  作用与说明：overview\n- `docs/map.md`");
    EXPECT_FALSE(vorn::routing::workspace_inject_text(rules_with(false, false)).has_value());
    auto builtin = vorn::routing::workspace_inject_text(rules_with(false, true));
    ASSERT_TRUE(builtin.has_value());
    EXPECT_NE(builtin->find("- `README.md`"), std::string::npos);
}

TEST(WorkspaceText, MessageEdits) {
    struct Case {
        const char* message;
        bool before;
        const char* after;
    };
    const Case cases[] = {
        {R"({"content":"hi"})", true, R"({"content":"T\n\nhi"})"},
        {R"({"content":"hi"})", false, R"({"content":"hi\n\nT"})"},
        {R"({"content":"  "})", true, R"({"content":"T"})"},
        {R"({"content":[{"type":"text","text":"a"}]})", true,
         R"({"content":[{"type":"text","text":"T"},{"type":"text","text":"a"}]})"},
        {R"({"content":[]})", false, R"({"content":[{"type":"text","text":"T"}]})"},
        {R"({"content":5})", false, R"({"content":"T"})"},
        {R"({"role":"user"})", true, R"({"role":"user","content":"T"})"},
    };
    for (const auto& c : cases) {
        auto m = json::parse(c.message).value();
        if (c.before) vorn::routing::prepend_message_text(m, "T");
        else vorn::routing::append_message_text(m, "T");
        EXPECT_EQ(json::write(m), c.after) << c.message;
    }
}

TEST(WorkspaceText, LastUserMessageSkipsToolResultsOnly) {
    auto v = json::parse(
                 R"([{"role":"user","content":"q"},{"role":"assistant","content":"a"},{"role":"user","content":[{"type":"tool_result","content":"r"}]}])")
                 .value();
    EXPECT_TRUE(vorn::routing::prepend_to_last_user_message(v.as_array(), "T"));
    EXPECT_EQ(v.as_array()[0].find("content")->as_string(), "T\n\nq");
    auto none = json::parse(R"([{"role":"assistant","content":"a"}])").value();
    EXPECT_FALSE(vorn::routing::prepend_to_last_user_message(none.as_array(), "T"));
}

TEST(WorkspaceText, ToolCallOnly) {
    const std::pair<const char*, bool> cases[] = {
        {R"({"role":"assistant","tool_calls":[{}],"content":" "})", true},
        {R"({"role":"assistant","tool_calls":[{}]})", true},
        {R"({"role":"assistant","tool_calls":[{}],"content":[]})", true},
        {R"({"role":"assistant","tool_calls":[{}],"content":"ok"})", false},
        {R"({"role":"assistant","tool_calls":[]})", false},
        {R"({"role":"user","tool_calls":[{}]})", false},
    };
    for (const auto& [text, expected] : cases)
        EXPECT_EQ(vorn::routing::is_tool_call_only(json::parse(text).value()), expected) << text;
}

}  // namespace
