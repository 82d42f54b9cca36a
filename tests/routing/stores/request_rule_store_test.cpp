// The request rule store: built-in rules, the checks in their order, merging and the file.

#include <fstream>

#include <gtest/gtest.h>

#include "routing/stores/request_rule_store.hpp"
#include "routing/stores/store_file.hpp"
#include "routing/strategy/rule_resolution.hpp"
#include "support/temp_home.hpp"
#include "routing/records/request_rule_schema.hpp"

namespace r = vorn::routing;

namespace {

r::RequestRule rule(std::string name, std::vector<r::RuleAction> actions, r::RuleScope scope = r::GlobalScope{}) {
    return r::RequestRule{"", std::move(name), std::move(scope), true, std::move(actions)};
}

std::string message(const vorn::core::Status& s) { return s ? std::string("ok") : s.error().message; }

TEST(RuleStore, BuiltinRules) {
    auto rules = r::builtin_request_rules();
    ASSERT_EQ(rules.size(), 2u);
    EXPECT_EQ(vorn::core::record::write_json(rules[0]),
              R"({"id":"builtin-codex-max-tokens","name":"Codex 默认 max_tokens","scope":{"kind":"codex"},)"
              R"("enabled":true,"actions":[{"type":"setDefaultMaxTokens","value":32768}]})");
    EXPECT_EQ(vorn::core::record::write_json(rules[1]),
              R"({"id":"builtin-codex-tool-retry","name":"Codex 未调用工具时再要","scope":{"kind":"codex"},)"
              R"("enabled":false,"actions":[{"type":"toolTextRetry","extra":2}]})");
    EXPECT_TRUE(r::is_builtin_rule_id("builtin-codex-tool-retry"));
    EXPECT_FALSE(r::is_builtin_rule_id(" builtin-codex-tool-retry"));
    EXPECT_FALSE(r::is_builtin_rule_id("Builtin-codex-max-tokens"));
}

TEST(RuleStore, ValidationInOrder) {
    std::vector<r::RequestRule> existing{rule(" Taken ", {r::ToolTextRetry{1}})};
    existing[0].id = "old";
    struct Case {
        r::RequestRule rule;
        const char* want;
    };
    const Case cases[] = {
        {rule(" ", {}), "规则名称不能为空"},
        {rule("n", {}), "规则至少需要一个动作"},
        {rule("n", {r::ToolTextRetry{6}, r::SetHeader{"bad key", "v"}}), "工具文本重试次数不能超过 5，当前为 6"},
        {rule("n", {r::SetHeader{"bad_key", "v"}, r::ToolTextRetry{6}}),
         "请求头名称只能包含字母、数字和连字符: bad_key"},
        {rule("n", {r::SetHeader{" \t", "v"}}), "请求头名称不能为空"},
        {rule("n", {r::SetHeader{" X-Ok ", "a\nb"}}), "请求头的值不能包含换行或空字符"},
        {rule("n", {r::SetHeader{"X-Ok", "a\rb"}}), "请求头的值不能包含换行或空字符"},
        {rule("n", {r::SetHeader{"X-Ok", std::string("a\0b", 3)}}), "请求头的值不能包含换行或空字符"},
        {rule("n", {r::SetHeader{" X-Ok-1 ", "any text: ü"}}), "ok"},
        {rule("n", {r::SetBodyField{" ", "v"}}), "请求体字段名不能为空"},
        {rule("n", {r::SetDefaultMaxTokens{0}}), "默认 max_tokens 必须在 1..=200000 之间，当前为 0"},
        {rule("n", {r::SetDefaultMaxTokens{200001}}), "默认 max_tokens 必须在 1..=200000 之间，当前为 200001"},
        {rule("n", {r::SetDefaultMaxTokens{1}, r::SetDefaultMaxTokens{200000}, r::ToolTextRetry{0},
                    r::ToolTextRetry{5}}),
         "ok"},
        {rule("n", {r::ToolTextRetry{1}}, r::AgentScope{"  "}), "客户端标签不能为空"},
        {rule("n", {r::ToolTextRetry{9}}, r::AgentScope{""}), "工具文本重试次数不能超过 5，当前为 9"},
        {rule("Taken", {r::ToolTextRetry{1}}), "规则名称已存在: Taken"},
        {rule("taken", {r::ToolTextRetry{1}}), "ok"},
    };
    for (const auto& c : cases) EXPECT_EQ(message(r::validate_request_rule(c.rule, existing)), c.want) << c.rule.name;
    auto same = existing[0];
    EXPECT_EQ(message(r::validate_request_rule(same, existing)), "ok");
}

TEST(RuleStore, MergeAndRemove) {
    auto rules = r::builtin_request_rules();
    auto stored = r::upsert_request_rule(rules, rule(" mine ", {r::ToolTextRetry{1}}));
    EXPECT_EQ(stored.id.size(), 36u);
    EXPECT_EQ(stored.name, "mine");
    stored.enabled = false;
    r::upsert_request_rule(rules, stored);
    ASSERT_EQ(rules.size(), 3u);
    EXPECT_FALSE(rules[2].enabled);

    EXPECT_EQ(message(r::remove_request_rule(rules, "builtin-codex-max-tokens")), "ok");
    EXPECT_EQ(message(r::remove_request_rule(rules, "builtin-codex-max-tokens")), "ok");
    ASSERT_EQ(rules.size(), 3u);
    EXPECT_FALSE(rules[0].enabled);
    EXPECT_EQ(message(r::remove_request_rule(rules, stored.id)), "ok");
    EXPECT_EQ(rules.size(), 2u);
    EXPECT_EQ(message(r::remove_request_rule(rules, "x")), "未找到请求改写规则: x");
    std::vector<r::RequestRule> none;
    EXPECT_EQ(message(r::remove_request_rule(none, "builtin-codex-tool-retry")),
              "未找到请求改写规则: builtin-codex-tool-retry");
}

class RuleStoreFile : public vorn::test::TempHomeTest {
protected:
    void write(const std::string& text) {
        std::filesystem::create_directories(config_dir());
        std::ofstream(config_dir() / "request-rules.json") << text;
    }
};

TEST_F(RuleStoreFile, FallbacksAndFileRules) {
    EXPECT_EQ(r::load_request_rules(config_dir()), r::builtin_request_rules());
    EXPECT_EQ(r::resolve_request_rules(r::load_request_rules(config_dir()), {"", true}).default_max_tokens, 32768u);
    EXPECT_FALSE(std::filesystem::exists(config_dir() / "request-rules.json"));

    write(R"({"version":3,"rules":[],"other":1})");
    EXPECT_TRUE(r::load_request_rules(config_dir()).empty());
    write("{}");
    EXPECT_TRUE(r::load_request_rules(config_dir()).empty());

    // A syntax error, or one rule without `enabled`, gives the built-in rules with one warning.
    for (const char* bad : {R"({"rules":[)",
                            R"({"rules":[{"id":"a","name":"a","scope":{"kind":"global"},"actions":[]}]})"}) {
        write(bad);
        auto load = r::load_store_document<r::RequestRulesFile>(config_dir(), r::request_rule_store, {});
        EXPECT_EQ(load.source, r::StoreSource::Invalid) << bad;
        ASSERT_TRUE(load.warning.has_value());
        EXPECT_EQ(load.warning->message, "请求改写规则不是合法 JSON，按内置默认处理");
        EXPECT_EQ(r::load_request_rules(config_dir()), r::builtin_request_rules());
    }

    // A hand-edited rule breaking the checks loads unchanged.
    write(R"({"rules":[{"id":"h","name":"","scope":{"kind":"codex"},"enabled":true,)"
          R"("actions":[{"type":"setDefaultMaxTokens","value":300000}]}]})");
    auto hand = r::load_request_rules(config_dir());
    ASSERT_EQ(hand.size(), 1u);
    EXPECT_EQ(std::get<r::SetDefaultMaxTokens>(hand[0].actions[0]).value, 300000u);
}

TEST_F(RuleStoreFile, UnreadableFileIsKeptAsideBeforeASave) {
    write(R"({"rules":[{"id":"a"}]})");
    auto rules = r::load_request_rules(config_dir());
    ASSERT_EQ(rules, r::builtin_request_rules());
    ASSERT_TRUE(r::save_request_rules(config_dir(), rules));
    int aside = 0;
    for (const auto& e : std::filesystem::directory_iterator(config_dir())) {
        auto name = e.path().filename().string();
        if (name.rfind("request-rules.json.corrupt-", 0) == 0) {
            ++aside;
            std::ifstream in(e.path());
            EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), {}), R"({"rules":[{"id":"a"}]})");
        }
    }
    EXPECT_EQ(aside, 1);
}

TEST_F(RuleStoreFile, SaveFlow) {
    auto saved = r::save_request_rule(config_dir(), rule("mine", {r::SetHeader{" X-A ", "1"}}));
    ASSERT_TRUE(saved.has_value()) << saved.error().message;
    ASSERT_EQ(saved->rules.size(), 3u);  // the built-in rules become entries of the file
    auto loaded = r::load_request_rules(config_dir());
    EXPECT_EQ(loaded, saved->rules);
    EXPECT_EQ(loaded[2].id, saved->rule.id);

    auto dup = r::save_request_rule(config_dir(), rule(" mine", {r::ToolTextRetry{1}}));
    ASSERT_FALSE(dup.has_value());
    EXPECT_EQ(dup.error().message, "规则名称已存在: mine");

    std::ifstream in(config_dir() / "request-rules.json");
    std::string text((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(text.rfind("{\n  \"version\": 1,\n  \"rules\": [", 0), 0u) << text;
}

}  // namespace
