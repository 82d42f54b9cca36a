#include <gtest/gtest.h>

#include <chrono>

#include "core/log/capture.hpp"
#include "gateway/paths/attempt/candidate_resolution.hpp"
#include "gateway/paths/attempt/request_decision.hpp"

namespace gw = vorn::gateway;
namespace routing = vorn::routing;

namespace {

routing::ProviderConfig entry(std::string id, std::string model, bool enabled = true, std::string key = "own") {
    routing::ProviderConfig p;
    p.id = std::move(id);
    p.name = p.id + "-name";
    p.base_url = "http://127.0.0.1:9000/v1";
    p.api_key = std::move(key);
    p.model_name = std::move(model);
    p.enabled = enabled;
    return p;
}

routing::StrategyBox box(std::string id, std::string public_id, std::vector<routing::StrategyMember> members) {
    routing::StrategyBox b;
    b.id = std::move(id);
    b.name = b.id;
    b.public_model_id = std::move(public_id);
    b.members = std::move(members);
    b.mode = routing::StrategyMode::Priority;
    b.cooldown_ms = 5000;
    return b;
}

std::vector<std::string> ids(const gw::CandidateList& l) {
    std::vector<std::string> out;
    for (const auto& c : l.candidates) out.push_back(c.id + ":" + c.model_name);
    return out;
}

TEST(Decision, RequestedModel) {
    EXPECT_EQ(gw::requested_model("not json"), "orvel");
    EXPECT_EQ(gw::requested_model(R"({"messages":[]})"), "orvel");
    EXPECT_EQ(gw::requested_model(R"({"model":"   "})"), "orvel");
    EXPECT_EQ(gw::requested_model(R"({"model":7})"), "orvel");
    EXPECT_EQ(gw::requested_model(R"({"model":"  glm-4.6 "})"), "glm-4.6");
    EXPECT_EQ(gw::requested_model("", "x"), "x");
}

TEST(Decision, HeaderFlags) {
    struct Case {
        std::string value;
        bool set;
    };
    const Case cases[] = {{"1", true},  {"TRUE", true},  {"Me", true},   {"soul", true},     {" 1", false},
                          {"yes", false}, {"", false},   {"me\xC3\xA9", false}, {"claude-cli", false}};
    for (const Case& c : cases)
        EXPECT_EQ(gw::header_flag_set({{"X-Vorn-Client", c.value}}, "x-vorn-client"), c.set) << c.value;
    EXPECT_FALSE(gw::header_flag_set({}, "x-vorn-skip-workspace-rules"));
}

TEST(Decision, CodexClient) {
    EXPECT_TRUE(gw::request_client({{"User-Agent", "CODEX "}}, false).client_is_codex);
    EXPECT_TRUE(gw::request_client({{"User-Agent", "Codex desktop"}}, false).client_is_codex);
    EXPECT_FALSE(gw::request_client({{"User-Agent", "codex/1.2"}}, false).client_is_codex);
    EXPECT_TRUE(gw::request_client({}, true).client_is_codex);
    EXPECT_EQ(gw::request_client({}, false), (gw::RequestClient{"本地客户端", false}));
}

struct Fixture {
    std::vector<routing::ProviderConfig> providers;
    std::optional<std::string> active;
    bool failover = true;
    std::vector<routing::ModelEntry> registry;
    std::vector<routing::StrategyBox> boxes;
    gw::BoxTurns turns;
    routing::MemberHealthMap health;

    gw::CandidateList resolve(std::string_view model, const gw::PoolKeyChooser& keys = {}) {
        gw::CandidateSources s{{providers, active, failover}, registry, boxes};
        return gw::resolve_candidates(s, model, turns, health, std::chrono::steady_clock::time_point{}, keys);
    }
};

TEST(Decision, DefaultCandidates) {
    Fixture f;
    EXPECT_TRUE(f.resolve("x").candidates.empty());  // nothing enabled: the path answers "没有可用模型配置"

    f.providers = {entry("a", "ma"), entry("b", "mb", false), entry("c", "mc"), entry("a", "dup"), entry("d", "md")};
    f.active = "b";  // disabled: the first enabled entry leads
    auto list = f.resolve("x");
    EXPECT_EQ(ids(list), (std::vector<std::string>{"a:ma", "c:mc", "d:md"}));
    EXPECT_FALSE(list.box_id);
    EXPECT_FALSE(list.box_cooldown_ms);

    f.active = "c";
    EXPECT_EQ(ids(f.resolve("x")), (std::vector<std::string>{"c:mc", "a:ma", "d:md"}));
    f.failover = false;
    EXPECT_EQ(ids(f.resolve("x")), (std::vector<std::string>{"c:mc"}));
}

TEST(Decision, StrategyBoxCandidates) {
    Fixture f;
    f.failover = false;
    f.providers = {entry("a", "ma"), entry("b", "mb"), entry("off", "mo", false)};
    f.boxes = {box("box-1", "team", {{"off", "m0", 1, 1}, {"a", "a-big", 1, 1}, {"b", "b-fast", 1, 2}, {"a", "a-off", 1, 3}}),
               box("box-2", "ma", {{"b", "b-fallback", 1, 1}})};
    f.registry = {routing::new_model_entry("a", "a-off")};
    f.registry[0].enabled = false;

    // Trimmed requested model, exact case; failover off still gives every usable member.
    auto list = f.resolve(" team ");
    EXPECT_EQ(ids(list), (std::vector<std::string>{"a:a-big", "b:b-fast"}));
    EXPECT_EQ(list.box_id, "box-1");
    EXPECT_EQ(list.box_cooldown_ms, 5000u);
    EXPECT_EQ(list.candidates[0].name, "a-name");  // a copy of the entry with the member's model
    EXPECT_EQ(f.turns["box-1"], 1u);

    // Another letter case finds no box: the model named by the active entry does.
    list = f.resolve("TEAM");
    EXPECT_EQ(list.box_id, "box-2");
    EXPECT_EQ(ids(list), (std::vector<std::string>{"b:b-fallback"}));

    // A box whose members are all unusable gives the default list, but its turn still counts.
    f.boxes.push_back(box("box-3", "dead", {{"off", "m", 1, 1}}));
    list = f.resolve("dead");
    EXPECT_FALSE(list.box_id);
    EXPECT_EQ(ids(list), (std::vector<std::string>{"a:ma"}));
    EXPECT_EQ(f.turns["box-3"], 1u);

    // A disabled box is not found.
    f.boxes[0].enabled = false;
    EXPECT_EQ(f.resolve("team").box_id, "box-2");
}

TEST(Decision, FreeRouteIsACandidateLikeAnyOther) {
    Fixture f;
    auto free = entry("vorn-free", "kilo-auto/free", true, "");
    free.provider = "vorn-free";
    f.providers = {free, entry("a", "ma")};
    const auto list = f.resolve("orvel");
    // One candidate for the free channel: its models are expanded by the attempt list per pass.
    EXPECT_EQ(ids(list), (std::vector<std::string>{"vorn-free:kilo-auto/free", "a:ma"}));
}

TEST(Decision, PoolKeysReplaceTheEntryKey) {
    Fixture f;
    f.providers = {entry("pooled", "m", true, ""), entry("plain", "m")};
    std::vector<std::string> asked;
    const auto list = f.resolve("x", [&](const routing::ProviderConfig& c) -> std::optional<std::string> {
        asked.push_back(c.id);
        if (c.id == "pooled") return "pool-key-1";
        return std::nullopt;
    });
    EXPECT_EQ(asked, (std::vector<std::string>{"pooled", "plain"}));
    EXPECT_EQ(list.candidates[0].api_key, "pool-key-1");
    EXPECT_EQ(list.candidates[1].api_key, "own");
}

TEST(Decision, RuleDecisionAndMaxTokensFill) {
    using routing::RequestRule;
    vorn::core::log::CaptureSink logs;
    std::vector<RequestRule> rules = {
        RequestRule{"codex-max", "codex max", routing::CodexScope{}, false, {routing::SetDefaultMaxTokens{32768}}},
        RequestRule{"hdr", "hdr", routing::GlobalScope{}, true,
                    {routing::SetHeader{"X-Team", "blue"}, routing::SetHeader{"x-bad", "a\nb"},
                     routing::SetBodyField{"temperature", "0.2"}}},
    };
    auto d = gw::resolve_request_decision(rules, {{"User-Agent", "codex"}}, false, "r-1");
    EXPECT_TRUE(d.client_is_codex);
    EXPECT_TRUE(d.rules.codex_max_tokens_switched_off);
    EXPECT_EQ(gw::max_tokens_fill(d), std::nullopt);  // the only Codex max-tokens rule is off
    EXPECT_EQ(d.rules.headers, (std::vector<std::pair<std::string, std::string>>{{"X-Team", "blue"}}));
    EXPECT_EQ(d.rules.body_fields.size(), 1u);
    EXPECT_EQ(logs.find(vorn::core::log::Level::Warn, "规则请求头值非法，已忽略").size(), 1u);

    rules[0].enabled = true;
    d = gw::resolve_request_decision(rules, {{"User-Agent", "codex"}}, false, "r-2");
    EXPECT_EQ(gw::max_tokens_fill(d), 32768u);
    rules.erase(rules.begin());
    d = gw::resolve_request_decision(rules, {{"User-Agent", "codex"}}, false, "r-3");
    EXPECT_EQ(gw::max_tokens_fill(d), gw::codex_default_max_tokens);  // the built-in Codex default
    d = gw::resolve_request_decision(rules, {{"User-Agent", "claude-cli/1"}}, false, "r-4");
    EXPECT_EQ(gw::max_tokens_fill(d), std::nullopt);
}

TEST(Decision, BoxTurnsCount) {
    gw::BoxTurns turns;
    EXPECT_EQ(gw::next_box_turn(turns, "b"), 1u);
    EXPECT_EQ(gw::next_box_turn(turns, "b"), 2u);
    turns["c"] = UINT64_MAX;
    EXPECT_EQ(gw::next_box_turn(turns, "c"), UINT64_MAX);
}

}  // namespace
