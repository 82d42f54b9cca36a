// Resolving the rules of one request: matching, rank order, folding and the Codex switch.

#include <gtest/gtest.h>

#include "routing/stores/request_rule_store.hpp"
#include "routing/strategy/rule_resolution.hpp"

namespace r = vorn::routing;

namespace {

// Checks how a list of rules becomes the settings for one request. Rules are filtered by enabled
// state and scope, then applied by rank: default, then agent or Codex, then global, whatever their
// position in the list. A later value replaces an earlier one for the same setting, header or body
// field. Contexts carry an agent label and a Codex flag; one pair is shared, and the ranking tests
// build others to vary the label alone.
r::RequestRule rule(r::RuleScope scope, std::vector<r::RuleAction> actions, bool enabled = true) {
    return r::RequestRule{"id", "n", std::move(scope), enabled, std::move(actions)};
}

const r::RequestRuleContext codex{"codex", true};
const r::RequestRuleContext other{"claude-cli", false};

TEST(RuleResolve, BuiltinsAndMaxTokens) {
    auto rules = r::builtin_request_rules();
    auto eff = r::resolve_request_rules(rules, codex);
    EXPECT_EQ(eff.default_max_tokens, 32768u);
    EXPECT_FALSE(eff.tool_text_retry.has_value());
    EXPECT_FALSE(eff.codex_max_tokens_switched_off);
    EXPECT_FALSE(r::resolve_request_rules(rules, other).default_max_tokens.has_value());

    rules.push_back(rule(r::GlobalScope{}, {r::SetDefaultMaxTokens{1000}}));
    // The global rule is applied after the Codex one, so 1000 replaces 32768. It also reaches the
    // other context, which had no value before.
    EXPECT_EQ(r::resolve_request_rules(rules, codex).default_max_tokens, 1000u);
    EXPECT_EQ(r::resolve_request_rules(rules, other).default_max_tokens, 1000u);

    // Switching the built-in rule off is seen whatever the context.
    rules[0].enabled = false;
    EXPECT_TRUE(r::resolve_request_rules(rules, other).codex_max_tokens_switched_off);
    rules.push_back(rule(r::CodexScope{}, {r::ToolTextRetry{1}, r::SetDefaultMaxTokens{5}}));
    // Another enabled Codex rule now sets the limit, so the switch no longer counts as off,
    // although the built-in rule stays disabled.
    EXPECT_FALSE(r::resolve_request_rules(rules, other).codex_max_tokens_switched_off);
    // An empty list is not a switch-off: that takes a disabled rule.
    EXPECT_FALSE(r::resolve_request_rules({}, codex).codex_max_tokens_switched_off);
}

TEST(RuleResolve, RankOrderAndFolding) {
    // Listed global first, default last: the default rule is still applied first.
    std::vector<r::RequestRule> rules{
        rule(r::GlobalScope{}, {r::SetHeader{"X-A", "global"}, r::ToolTextRetry{4}}),
        rule(r::AgentScope{"codex "}, {r::SetHeader{" X-A ", "agent"}, r::SetBodyField{" k ", "agent"}}),
        rule(r::DefaultScope{}, {r::SetHeader{"X-B", "1"}, r::SetHeader{"X-B", "2"}, r::SetHeader{"x-a", "low"},
                                 r::ToolTextRetry{1}, r::SetBodyField{"k", "default"}}),
        rule(r::GlobalScope{}, {r::SetHeader{"X-C", "off"}}, false),
    };
    // The label matches "codex " despite its case and the trailing blank, and the Codex flag is
    // false, so the label alone decides.
    auto eff = r::resolve_request_rules(rules, r::RequestRuleContext{"CODEX", false});
    using P = std::vector<std::pair<std::string, std::string>>;
    // A repeated name keeps its first place and takes the last value, so X-B holds 2. Case counts
    // here: x-a and X-A stay separate entries. The agent's name is trimmed to X-A before the
    // global value replaces it.
    EXPECT_EQ(eff.headers, (P{{"X-B", "2"}, {"x-a", "low"}, {"X-A", "global"}}));
    EXPECT_EQ(eff.body_fields, (P{{"k", "agent"}}));
    EXPECT_EQ(eff.tool_text_retry, 4u);

    // An agent rule never matches an empty or blank label.
    for (const char* label : {"", "  ", "cline"}) {
        auto e = r::resolve_request_rules(rules, r::RequestRuleContext{label, false});
        EXPECT_EQ(e.body_fields, (P{{"k", "default"}})) << label;
    }
}

TEST(RuleResolve, HandEditedHeadersAreLeftOut) {
    std::vector<r::RequestRule> rules{rule(r::GlobalScope{}, {r::SetHeader{"X-Ok", "1"}, r::SetHeader{"X-Ok", "a\r\nb"},
                                                              r::SetHeader{"Bad Name", "v"}, r::SetHeader{"X-N", "v\0"}})};
    // The literal above stops at its zero byte and stores just "v". Giving the length of 3 puts a
    // real zero byte into the value.
    std::get<r::SetHeader>(rules[0].actions[3]).value = std::string("v\0w", 3);
    auto eff = r::resolve_request_rules(rules, other);
    using P = std::vector<std::pair<std::string, std::string>>;
    EXPECT_EQ(eff.headers, (P{{"X-Ok", "1"}}));
    // Refusing the second X-Ok does not remove the good value set before it, so the name appears
    // in both lists.
    EXPECT_EQ(eff.refused_headers, (std::vector<std::string>{"X-Ok", "Bad Name", "X-N"}));
}

}  // namespace
