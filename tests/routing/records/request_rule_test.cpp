// Request rule records: the two tagged enumerations in their object and array forms.

#include <gtest/gtest.h>

#include "core/json/parse.hpp"
#include "routing/records/request_rule_schema.hpp"

namespace rec = vorn::core::record;
namespace r = vorn::routing;

namespace {

TEST(RuleRecords, ReadsBothFormsAndWritesTagFirst) {
    auto rule = rec::read_json<r::RequestRule>(
        R"({"actions":[{"value":"v","key":"k","type":"setHeader"},["toolTextRetry",3],)"
        R"({"type":"setBodyField","key":"a","value":"b"},{"type":"setDefaultMaxTokens","value":4294967295}],)"
        R"("enabled":true,"scope":{"label":"cline","kind":"agent"},"name":"n","id":"i"})");
    ASSERT_TRUE(rule.has_value()) << rule.error().message;
    EXPECT_EQ(std::get<r::AgentScope>(rule->scope).label, "cline");
    ASSERT_EQ(rule->actions.size(), 4u);
    EXPECT_EQ(std::get<r::ToolTextRetry>(rule->actions[1]).extra, 3u);
    EXPECT_EQ(rec::write_json(*rule),
              R"({"id":"i","name":"n","scope":{"kind":"agent","label":"cline"},"enabled":true,"actions":[)"
              R"({"type":"setHeader","key":"k","value":"v"},{"type":"toolTextRetry","extra":3},)"
              R"({"type":"setBodyField","key":"a","value":"b"},{"type":"setDefaultMaxTokens","value":4294967295}]})");

    // A scope without fields ignores every other key, and drops it on the next write.
    auto codex = rec::read_json<r::RuleScope>(R"({"label":"x","kind":"codex"})");
    ASSERT_TRUE(codex.has_value());
    EXPECT_EQ(rec::write_json(*codex), R"({"kind":"codex"})");
    EXPECT_TRUE(std::holds_alternative<r::CodexScope>(rec::read_json<r::RuleScope>(R"(["codex"])").value()));

    auto file = rec::read_json<r::RequestRulesFile>("{}");
    ASSERT_TRUE(file.has_value());
    EXPECT_EQ(file->version, 1u);
    EXPECT_TRUE(file->rules.empty());
}

TEST(RuleRecords, Refusals) {
    struct Bad {
        const char* input;
        const char* error;
    };
    const char* head = R"({"id":"i","name":"n","enabled":true,)";
    const Bad cases[] = {
        {R"("scope":{"kind":"codex"}})", "missing field `actions`"},
        {R"("scope":{"kind":"Codex"},"actions":[]})",
         "unknown variant `Codex`, expected one of `default`, `codex`, `agent`, `global`"},
        {R"("scope":{"kind":"agent"},"actions":[]})", "missing field `label`"},
        {R"("scope":{"label":"x"},"actions":[]})", "missing field `kind`"},
        {R"("scope":"codex","actions":[]})", "invalid type: string \"codex\", expected internally tagged enum RuleScope"},
        {R"("scope":["agent"],"actions":[]})", "invalid length 0, expected struct variant RuleScope::Agent with 1 element"},
        {R"("scope":{"kind":"codex"},"actions":[["setHeader","k"]]})",
         "invalid length 1, expected struct variant RuleAction::SetHeader with 2 elements"},
        {R"("scope":{"kind":"codex"},"actions":[["setBodyField"]]})",
         "invalid length 0, expected struct variant RuleAction::SetBodyField with 2 elements"},
        {R"("scope":{"kind":"codex"},"actions":[["setDefaultMaxTokens"]]})",
         "invalid length 0, expected struct variant RuleAction::SetDefaultMaxTokens with 1 element"},
        {R"("scope":{"kind":"codex"},"actions":[["toolTextRetry"]]})",
         "invalid length 0, expected struct variant RuleAction::ToolTextRetry with 1 element"},
        {R"("scope":{"kind":"codex"},"actions":[5]})",
         "invalid type: integer `5`, expected internally tagged enum RuleAction"},
        {R"("scope":{"kind":"codex"},"actions":[{"type":"SetHeader","key":"k","value":"v"}]})",
         "unknown variant `SetHeader`, expected one of `setDefaultMaxTokens`, `setHeader`, `setBodyField`, "
         "`toolTextRetry`"},
        {R"("scope":{"kind":"codex"},"actions":[{"type":"setHeader","key":"k","value":5}]})",
         "invalid type: integer `5`, expected a string"},
        {R"("scope":{"kind":"codex"},"actions":[{"type":"setHeader","key":"k"}]})", "missing field `value`"},
        {R"("scope":{"kind":"codex"},"actions":[{"type":"setDefaultMaxTokens","value":-1}]})",
         "invalid value: integer `-1`, expected u32"},
        {R"("scope":{"kind":"codex"},"actions":[{"type":"setDefaultMaxTokens","value":8000.5}]})",
         "invalid type: floating point `8000.5`, expected u32"},
    };
    for (const auto& c : cases) {
        std::string input = std::string(head) + c.input;
        auto v = rec::from_value<r::RequestRule>(vorn::core::json::parse(input).value());
        ASSERT_FALSE(v.has_value()) << input;
        EXPECT_EQ(v.error().message, c.error) << input;
    }
    auto no_enabled = rec::read_json<r::RequestRule>(R"({"id":"i","name":"n","scope":{"kind":"codex"},"actions":[]})");
    ASSERT_FALSE(no_enabled.has_value());
    EXPECT_EQ(no_enabled.error().message.rfind("missing field `enabled`", 0), 0u);
    EXPECT_EQ(rec::read_json<r::RequestRule>(R"(["i","n"])").error().message,
              "invalid length 2, expected struct RequestRule with 5 elements at line 1 column 9");
}

}  // namespace
