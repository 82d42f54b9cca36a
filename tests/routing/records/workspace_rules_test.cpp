// The workspace rules record: defaults, aliases, legacy keys and the normalisation.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/record/record.hpp"
#include "core/text/utf8.hpp"
#include "routing/records/settings.hpp"
#include "routing/records/workspace_rules_schema.hpp"

namespace rec = vorn::core::record;
using namespace vorn::routing;
using ::testing::HasSubstr;

namespace {

constexpr const char* minimal =
    "host = \"127.0.0.1\"\nport = 8787\nfailover_enabled = true\nproviders = []\nautostart = false\n";

std::vector<std::string> paths(const WorkspaceRules& r) {
    std::vector<std::string> out;
    for (const auto& h : r.doc_habits) out.push_back(h.path + (h.enabled ? "+" : "-"));
    return out;
}

TEST(WorkspaceRules, BuiltInTexts) {
    // The rules: whole lines of text, none of them empty.
    EXPECT_TRUE(vorn::core::text::is_valid_utf8(default_rules_text));
    EXPECT_TRUE(default_rules_text.ends_with("\n"));
    EXPECT_EQ(default_rules_text.find("\n\n"), std::string_view::npos);
    EXPECT_FALSE(default_rules_text.starts_with("\n"));
    // The reminder: its heading line first, the documents' place once, at its end.
    EXPECT_TRUE(vorn::core::text::is_valid_utf8(builtin_inject_template));
    EXPECT_TRUE(builtin_inject_template.starts_with("[VORN 文档习惯]\n"));
    EXPECT_EQ(builtin_inject_template.find("{docs}"), builtin_inject_template.size() - std::string_view("{docs}").size());
    auto d = default_workspace_rules();
    EXPECT_EQ(paths(d), (std::vector<std::string>{"AGENTS.md+", "docs/MAP.md+"}));
    EXPECT_FALSE(d.enabled);
    EXPECT_TRUE(d.docs_enabled);
}

TEST(WorkspaceRules, AbsentTablePresentTableAndAliases) {
    auto absent = read_app_config(minimal);
    ASSERT_TRUE(absent);
    EXPECT_EQ(absent->workspace_rules, default_workspace_rules());

    auto only_enabled = read_app_config(std::string(minimal) + "[workspace_rules]\nenabled = true\n");
    ASSERT_TRUE(only_enabled);
    EXPECT_TRUE(only_enabled->workspace_rules.rules_text.empty());
    EXPECT_TRUE(only_enabled->workspace_rules.doc_habits.empty());
    normalize_workspace_rules(only_enabled->workspace_rules);
    EXPECT_EQ(only_enabled->workspace_rules.doc_habits, default_doc_habits());

    auto legacy = rec::read_json<WorkspaceRules>(R"({"dingtalk_enabled":true,"dingtalk_webhook":"https://hook"})");
    ASSERT_TRUE(legacy);
    EXPECT_TRUE(legacy->notify_enabled);
    EXPECT_EQ(legacy->notify_webhook, "https://hook");
    EXPECT_EQ(rec::write_json(*legacy),
              R"({"enabled":false,"rules_text":"","doc_habits":[],"docs_enabled":true,"notify_enabled":true,)"
              R"("notify_webhook":"https://hook","inject_template":""})");

    auto both = rec::read_json<WorkspaceRules>(R"({"notify_enabled":true,"dingtalk_enabled":true})");
    ASSERT_FALSE(both);
    EXPECT_THAT(both.error().message, HasSubstr("duplicate field `notify_enabled`"));

    auto no_path = rec::read_json<WorkspaceRules>(R"({"doc_habits":[{"note":"x"}]})");
    ASSERT_FALSE(no_path);
    EXPECT_THAT(no_path.error().message, HasSubstr("missing field `path`"));

    EXPECT_FALSE(rec::read_json<WorkspaceRules>(R"({"rules_text":null})"));
    auto habit = rec::read_json<DocHabit>(R"([false,"a.md"])");
    ASSERT_TRUE(habit);
    EXPECT_EQ(rec::write_json(*habit), R"({"enabled":false,"path":"a.md","note":""})");
    EXPECT_FALSE(rec::read_json<DocHabit>("[false]"));
}

TEST(WorkspaceRules, Normalisation) {
    struct Case {
        const char* name;
        std::vector<DocHabit> habits;
        bool map_enabled;
        std::string map_path;
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        {"legacy map on, empty path", {{true, "AGENTS.md", ""}}, true, "", {"AGENTS.md+", "docs/MAP.md+"}},
        {"legacy map off, existing habit kept",
         {{true, "AGENTS.md", ""}, {false, "docs/MAP.md", ""}},
         false,
         "  DOCS/map.md  ",
         {"AGENTS.md+", "docs/MAP.md-"}},
        {"legacy map on switches the found habit on",
         {{true, "AGENTS.md", ""}, {false, "docs/MAP.md", ""}},
         true,
         "",
         {"AGENTS.md+", "docs/MAP.md+"}},
        {"legacy unknown path appended disabled", {{true, "AGENTS.md", ""}}, false, "notes/ARCH.md",
         {"AGENTS.md+", "notes/ARCH.md-"}},
        {"trim, drop blank, AGENTS first",
         {{true, "  a.md  ", " n "}, {true, "   ", ""}, {false, "agents.MD", ""}},
         false,
         "",
         {"agents.MD-", "a.md+"}},
        {"AGENTS inserted in front", {{true, "b.md", ""}}, false, "", {"AGENTS.md-", "b.md+"}},
        {"all blank gives the defaults", {{false, " ", ""}, {false, "", ""}}, false, "", {"AGENTS.md+", "docs/MAP.md+"}},
        {"equal paths are all kept",
         {{true, "AGENTS.md", ""}, {true, "x", ""}, {false, "x", ""}},
         false,
         "",
         {"AGENTS.md+", "x+", "x-"}},
    };
    for (const auto& c : cases) {
        WorkspaceRules r;
        r.doc_habits = c.habits;
        r.map_doc_enabled = c.map_enabled;
        r.map_doc_path = c.map_path;
        normalize_workspace_rules(r);
        EXPECT_EQ(paths(r), c.expected) << c.name;
        EXPECT_FALSE(r.map_doc_enabled);
        EXPECT_TRUE(r.map_doc_path.empty());
    }
    WorkspaceRules trimmed;
    trimmed.doc_habits = {{true, "  a.md  ", " n "}};
    normalize_workspace_rules(trimmed);
    EXPECT_EQ(trimmed.doc_habits[1].note, "n");

    WorkspaceRules t;
    t.inject_template = "\n\n" + std::string(builtin_inject_template) + "\n  ";
    t.notify_webhook = "   ";
    normalize_workspace_rules(t);
    EXPECT_EQ(t.inject_template, "");
    EXPECT_EQ(t.notify_webhook, "");
    t.inject_template = " " + std::string(builtin_inject_template) + "!";
    normalize_workspace_rules(t);
    EXPECT_EQ(t.inject_template, std::string(builtin_inject_template) + "!");
}

}  // namespace
