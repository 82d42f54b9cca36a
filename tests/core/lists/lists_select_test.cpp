/*
 * Checks the selecting helpers, which take their input as it is and return pointers, texts or row
 * indexes. Owned and foreign entries are pointers into the parsed array, so the document has to
 * outlive them. The text and agent tests run tables of inputs, and each expected list also fixes
 * the order of the results.
 */
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/parse.hpp"
#include "core/lists/select.hpp"

namespace lists = vorn::core::lists;
namespace json = vorn::core::json;

TEST(ListSelect, VornOwnedEntriesPointIntoTheInput) {
    auto doc = json::parse(R"([{"id":1,"vornOwner":"vorn-v1"},{"id":2,"vornOwner":"vorn-v2"},{"id":3,"vornOwner":1},
                              {"id":4},{"id":5,"vornOwner":"VORN-V1"},"x",{"id":6,"vornOwner":"vorn-v1"}])");
    ASSERT_TRUE(doc);
    const json::Array& values = doc->as_array();
    auto owned = lists::vorn_owned_entries(values);
    ASSERT_EQ(owned.size(), 2u);
    EXPECT_EQ(owned[0], &values[0]);
    EXPECT_EQ(owned[1], &values[6]);
    // Whatever is not owned is foreign, the bare string "x" included: of 7 values, 0 and 6 are
    // owned and 1 to 5 are left.
    auto foreign = lists::foreign_entries(values);
    ASSERT_EQ(foreign.size(), 5u);
    EXPECT_EQ(foreign[0], &values[1]);
    EXPECT_EQ(foreign[4], &values[5]);
}

TEST(ListSelect, SplitListText) {
    struct Case {
        std::string in;
        std::vector<std::string> want;
    };
    // Semicolons, bars and newlines separate, while a space inside an entry does not. Entries are
    // trimmed, U+3000 included, and blank ones dropped.
    const Case cases[] = {
        {" a ; b |\n", {"a", "b"}},
        {"", {}},
        {"\u3000x\u3000|\n\n;;y", {"x", "y"}},
        {"one", {"one"}},
        {"a b;c", {"a b", "c"}},
    };
    for (const auto& c : cases) EXPECT_EQ(lists::split_list_text(c.in), c.want) << c.in;
}

TEST(ListSelect, MatchKnownAgents) {
    constexpr std::array<std::string_view, 1> claude_cmds{"claude"};
    constexpr std::array<std::string_view, 1> qwen_cmds{"Qwen"};
    constexpr std::array<std::string_view, 2> code_cmds{"code", "code-insiders"};
    const std::vector<lists::AgentCatalogRow> rows{
        {"claude-code", "Claude Code", "Anthropic", claude_cmds},
        {"Codex", "Codex", "OpenAI", {}},
        {"tongyi", "Tongyi Lingma", "Alibaba", qwen_cmds},
        {"vscode", "VS Code", "Microsoft", code_cmds},
        {"gemini-cli", "Gemini CLI", "Google", {}},
    };
    struct Case {
        const char* query;
        lists::SeenIds seen;
        std::vector<std::size_t> want;
    };
    // "code" is found inside "claude-code", "Codex" and "vscode"; a seen id then takes its row
    // out.
    const Case cases[] = {
        {"code", {}, {0, 1, 3}},
        {"claude-code-cli", {}, {}},
        {"code", {"claude-code"}, {1, 3}},
        {"", {"codex"}, {0, 2, 3, 4}},   // the seen set is lower-cased; the row's id is lowered for it
        {"qwen", {}, {}},                 // "Qwen" as a command name is compared exactly
        {"Qwen", {}, {2}},
        {"google", {}, {4}},              // vendor
        {"openai", {}, {1}},
        {"insiders", {}, {3}},
    };
    for (const auto& c : cases) EXPECT_EQ(lists::match_known_agents(rows, c.query, c.seen), c.want) << c.query;
}
