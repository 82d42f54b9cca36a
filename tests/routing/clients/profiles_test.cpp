// The profile records and the file's forms.

#include <gtest/gtest.h>

#include <string>

#include "core/json/parse.hpp"
#include "core/record/record.hpp"
#include "routing/clients/profile_store.hpp"

namespace routing = vorn::routing;
namespace record = vorn::core::record;

TEST(ProfileFile, Forms) {
    const std::string five = R"({"id":"x","name":"X","vendor":"V","description":"d","protocol":"openai"})";
    struct Case {
        const char* what;
        std::string text;
        bool reads;              // false: the file reads as empty
        std::size_t profiles;
        std::size_t deleted;
    };
    const Case cases[] = {
        {"empty array", "[]", true, 0, 0},
        {"empty object", " {} ", true, 0, 0},
        {"five keys", R"({"profiles":[)" + five + "]}", true, 1, 0},
        {"bare array", "[" + five + "," + five + "]", true, 2, 0},
        {"no protocol", R"({"profiles":[{"id":"x","name":"X","vendor":"V","description":"d"}]})", false, 0, 0},
        {"clear_vars null",
         R"({"profiles":[{"id":"x","name":"X","vendor":"V","description":"d","protocol":"o","clear_vars":null}]})",
         false, 0, 0},
        {"settings_path null",
         R"({"profiles":[{"id":"x","name":"X","vendor":"V","description":"d","protocol":"o","settings_path":null}]})",
         true, 1, 0},
        {"profiles twice", R"({"profiles":[],"profiles":[]})", false, 0, 0},
        {"a repeated profile key", R"([{"id":"x","id":"y","name":"X","vendor":"V","description":"d","protocol":"o"}])",
         false, 0, 0},
        {"unknown keys skipped", R"({"version":3,"profiles":[],"deleted_builtin_ids":["codex"],"x":null})", true, 0, 1},
        {"positional profile of five", R"({"profiles":[["x","X","V","d","openai"]]})", true, 1, 0},
        {"positional profile of four", R"({"profiles":[["x","X","V","d"]]})", false, 0, 0},
        {"positional profile of thirteen",
         R"({"profiles":[["x","X","V","d","o",{},[],[],null,[],null,false,1]]})", false, 0, 0},
        {"positional file", R"([[],["dsh"]])", true, 0, 1},
        {"positional file of three", R"([[],[],[]])", false, 0, 0},
        {"trailing text", "[] x", false, 0, 0},
        {"garbage", "not json", false, 0, 0},
    };
    for (const auto& c : cases) {
        auto file = routing::decode_profiles_file(c.text);
        EXPECT_EQ(bool(file), c.reads) << c.what;
        if (!file) continue;
        EXPECT_EQ(file->profiles.size(), c.profiles) << c.what;
        EXPECT_EQ(file->deleted_builtin_ids.size(), c.deleted) << c.what;
    }

    auto read = routing::decode_profiles_file(R"({"profiles":[)" + five + "]}");
    ASSERT_TRUE(read);
    const auto& p = read->profiles[0];
    EXPECT_TRUE(p.env_vars.empty() && p.clear_vars.empty() && p.settings_dirs.empty() && p.skill_dirs.empty());
    EXPECT_FALSE(p.settings_path);
    EXPECT_FALSE(p.launch_command);
    EXPECT_FALSE(p.builtin);
}

TEST(ProfileFile, WrittenForm) {
    auto read = routing::decode_profiles_file(
        R"([{"builtin":true,"env_vars":{"b":"2","a":"1","b":"3"},"protocol":"o","description":"d","vendor":"V","name":"X","id":"x"}])");
    ASSERT_TRUE(read);
    EXPECT_EQ(read->profiles[0].env_vars.at("b"), "3");  // the later value wins
    EXPECT_EQ(routing::encode_profiles_file(*read),
              "{\n"
              "  \"profiles\": [\n"
              "    {\n"
              "      \"id\": \"x\",\n"
              "      \"name\": \"X\",\n"
              "      \"vendor\": \"V\",\n"
              "      \"description\": \"d\",\n"
              "      \"protocol\": \"o\",\n"
              "      \"env_vars\": {\n"
              "        \"a\": \"1\",\n"
              "        \"b\": \"3\"\n"
              "      },\n"
              "      \"clear_vars\": [],\n"
              "      \"settings_dirs\": [],\n"
              "      \"settings_path\": null,\n"
              "      \"skill_dirs\": [],\n"
              "      \"launch_command\": null,\n"
              "      \"builtin\": true\n"
              "    }\n"
              "  ],\n"
              "  \"deleted_builtin_ids\": []\n"
              "}");
    EXPECT_EQ(routing::encode_profiles_file({}), "{\n  \"profiles\": [],\n  \"deleted_builtin_ids\": []\n}");
}

TEST(ProfileInputs, ReadRules) {
    auto input = [](const char* text) {
        auto v = vorn::core::json::parse(text);
        EXPECT_TRUE(v) << text;
        return v ? *v : vorn::core::json::Value();
    };
    auto missing = record::from_value<routing::TakeoverProfileInput>(
        input(R"({"id":"x","name":"X","vendor":"V","description":"d","protocol":"o","env_vars":{"A":"1"}})"));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message, "missing field `envVars`");

    auto full = record::from_value<routing::TakeoverProfileInput>(input(
        R"({"id":"x","name":"X","vendor":"V","description":"d","protocol":"o","envVars":{"A":"1"},"settingsPath":null,"builtin":true})"));
    ASSERT_TRUE(full) << full.error().message;
    EXPECT_EQ(full->env_vars.at("A"), "1");
    EXPECT_FALSE(full->settings_path);
    EXPECT_TRUE(full->clear_vars.empty());

    auto wrong = record::from_value<routing::TakeoverProfileInput>(input("7"));
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error().message, "invalid type: integer `7`, expected struct TakeoverProfileInput");

    auto agent = record::from_value<routing::AddDiscoveredAgentInput>(
        input(R"({"id":"a","name":"A","vendor":"V","protocol":"openai"})"));
    ASSERT_TRUE(agent) << agent.error().message;
    EXPECT_TRUE(agent->skill_dirs.empty() && agent->hit_reasons.empty() && agent->env_vars.empty() &&
                agent->clear_vars.empty());
    EXPECT_FALSE(agent->requires_path);
    EXPECT_FALSE(agent->extra_path);

    auto no_id = record::from_value<routing::AddDiscoveredAgentInput>(input(R"({"name":"A","vendor":"V","protocol":"o"})"));
    ASSERT_FALSE(no_id);
    EXPECT_EQ(no_id.error().message, "missing field `id`");

    auto yes = record::from_value<routing::AddDiscoveredAgentInput>(
        input(R"({"id":"a","name":"A","vendor":"V","protocol":"o","requiresPath":"yes"})"));
    ASSERT_FALSE(yes);
    EXPECT_EQ(yes.error().message, "invalid type: string \"yes\", expected a boolean");

    auto list = record::from_value<std::vector<routing::AddDiscoveredAgentInput>>(
        input(R"([{"id":"a","name":"A","vendor":"V","protocol":"o","extraPath":"/p","requiresPath":true}])"));
    ASSERT_TRUE(list);
    EXPECT_EQ(list->at(0).extra_path, "/p");
    EXPECT_TRUE(list->at(0).requires_path);
}
