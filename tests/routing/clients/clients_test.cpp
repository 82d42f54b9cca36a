// The known-client table and its lookups, in a temporary home.

#include <gtest/gtest.h>

#include <pwd.h>
#include <stdlib.h>
#include <unistd.h>

#include <set>
#include <string>
#include <vector>

#include "core/os/config_paths.hpp"
#include "support/temp_home.hpp"
#include "routing/clients/clients.hpp"
#include "routing/clients/profiles.hpp"

namespace routing = vorn::routing;
using Paths = std::vector<std::filesystem::path>;

namespace {

class KnownClients : public vorn::test::TempHomeTest {};

std::vector<std::string> strings(const std::vector<std::string_view>& v) { return {v.begin(), v.end()}; }

}  // namespace

TEST_F(KnownClients, TableShape) {
    auto clients = routing::known_clients();
    ASSERT_EQ(clients.size(), 24u);
    const std::vector<std::string> ids{"claude-code", "codex",     "workbuddy", "dsh",      "opencode", "qwen-code",
                                       "aider",       "gemini-cli", "cursor",   "vscode",   "codebuddy", "trae",
                                       "lingma",      "iflow",     "kimi",      "qoder",    "comate",   "codegeex",
                                       "windsurf",    "cline",     "copilot-cli", "kiro",   "goose",    "droid"};
    std::set<std::string_view> no_program;
    for (std::size_t i = 0; i < clients.size(); ++i) {
        EXPECT_EQ(clients[i].id, ids[i]);
        EXPECT_TRUE(clients[i].revertable);
        EXPECT_FALSE(clients[i].skill_dirs.empty()) << ids[i];
        EXPECT_FALSE(clients[i].note.empty()) << ids[i];
        if (clients[i].cli_names.empty()) no_program.insert(clients[i].id);
        if (i >= 4) {
            EXPECT_EQ(clients[i].config_kind, routing::ConfigKind::UserEnv);
            EXPECT_EQ(strings(clients[i].writable_fields), (std::vector<std::string>{"OPENAI_API_KEY", "OPENAI_BASE_URL"}));
            EXPECT_FALSE(clients[i].settings_path);
        }
    }
    EXPECT_EQ(no_program, (std::set<std::string_view>{"workbuddy", "dsh", "trae", "lingma", "qoder", "comate",
                                                      "codegeex", "windsurf"}));
    struct Kind {
        const char* id;
        routing::ConfigKind kind;
        const char* text;
        std::optional<std::string_view> path;
    };
    const Kind kinds[] = {{"claude-code", routing::ConfigKind::UserEnv, "user_env", std::nullopt},
                          {"codex", routing::ConfigKind::CodexToml, "codex_toml", "~/.codex/config.toml"},
                          {"workbuddy", routing::ConfigKind::WorkbuddyJson, "workbuddy_json", "~/.workbuddy/models.json"},
                          {"dsh", routing::ConfigKind::DshPatchYaml, "dsh_patch_yaml", "~/.dsh/profiles/*/cordis.patch.yml"}};
    for (const auto& k : kinds) {
        const auto* row = routing::find_known_client(k.id);
        ASSERT_NE(row, nullptr);
        EXPECT_EQ(row->config_kind, k.kind);
        EXPECT_EQ(static_cast<int>(row->config_kind), static_cast<int>(&k - kinds));
        EXPECT_EQ(routing::config_kind_text(row->config_kind), k.text);
        EXPECT_EQ(row->settings_path, k.path);
    }
    EXPECT_EQ(routing::find_known_client("codex")->writable_fields.size(), 14u);
    EXPECT_TRUE(routing::find_known_client("vscode")->settings_dirs.empty());
    EXPECT_EQ(routing::find_known_client("lingma")->name, "通义灵码 Lingma");
}

TEST_F(KnownClients, EnvironmentProfiles) {
    auto profiles = routing::env_profiles();
    ASSERT_EQ(profiles.size(), 8u);
    const auto* aider = routing::find_env_profile("AIDER");
    ASSERT_NE(aider, nullptr);
    EXPECT_EQ(strings(aider->detect_vars), (std::vector<std::string>{"OPENAI_API_KEY", "AIDER_"}));
    EXPECT_EQ(aider->env_templates[1].name, "OPENAI_API_BASE");
    const auto* codex = routing::find_env_profile("codex");
    ASSERT_EQ(codex->env_templates.size(), 3u);
    EXPECT_EQ(codex->name, "Codex ChatGPT");
    EXPECT_TRUE(routing::find_env_profile("cursor")->editor_only);
    EXPECT_TRUE(routing::find_env_profile("vscode")->detect_vars.empty());
    EXPECT_EQ(routing::find_env_profile("Claude-Code")->id, "claude-code");
    EXPECT_EQ(routing::find_env_profile("workbuddy"), nullptr);

    auto anthropic = routing::default_env_templates("anthropic");
    ASSERT_EQ(anthropic.size(), 2u);
    EXPECT_EQ(anthropic[0].name, "ANTHROPIC_BASE_URL");
    auto other = routing::default_env_templates("Anthropic");
    EXPECT_EQ(other[0].name, "OPENAI_API_KEY");
    EXPECT_EQ(other[1].value, "{openai_base}");
}

TEST_F(KnownClients, TemplatesTakeTheirRowsFolders) {
    struct Row {
        const char* id;
        std::vector<std::string> settings, skills;
    };
    const Row rows[] = {{"claude-code", {"~/.claude"}, {"~/.claude/skills"}},
                        {"codex", {"~/.codex"}, {"~/.agents/skills", "~/.codex/skills"}},
                        {"workbuddy", {"~/.workbuddy"}, {"~/.agents/skills"}},
                        {"dsh", {"~/.dsh"}, {"~/.agents/skills"}}};
    auto templates = routing::builtin_takeover_profiles();
    ASSERT_EQ(templates.size(), 4u);
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(templates[i].id, rows[i].id);
        EXPECT_EQ(templates[i].settings_dirs, rows[i].settings) << rows[i].id;
        EXPECT_EQ(templates[i].skill_dirs, rows[i].skills) << rows[i].id;
        EXPECT_FALSE(templates[i].settings_path);
        EXPECT_TRUE(templates[i].builtin);
        EXPECT_EQ(routing::takeover_mode(templates[i]), static_cast<routing::ConfigKind>(i));
    }
    EXPECT_EQ(templates[0].clear_vars, (std::vector<std::string>{"ANTHROPIC_API_KEY", "CLAUDE_CODE_API_KEY"}));
    EXPECT_EQ(templates[0].launch_command, "claude");
    EXPECT_EQ(templates[1].env_vars.size(), 3u);
    EXPECT_EQ(templates[1].description,
              "~/.codex/config.toml model_providers.vorn（wire_api=responses）+ auth.json；env 仅作兜底");
    EXPECT_TRUE(templates[2].env_vars.empty());
    EXPECT_FALSE(templates[3].launch_command);

    routing::TakeoverProfile custom;
    custom.id = "mine";
    custom.launch_command = "codex";
    EXPECT_EQ(routing::takeover_mode(custom), routing::ConfigKind::CodexToml);
    custom.launch_command = "Codex";
    EXPECT_EQ(routing::takeover_mode(custom), routing::ConfigKind::UserEnv);
    custom.id = " OpenCode ";
    EXPECT_EQ(routing::takeover_mode(custom), routing::ConfigKind::UserEnv);
}

TEST_F(KnownClients, LookupsAndPaths) {
    ASSERT_NE(routing::find_known_client("  Claude-Code "), nullptr);
    EXPECT_EQ(routing::find_known_client("  Claude-Code ")->id, "claude-code");
    EXPECT_EQ(routing::find_known_client("claude"), nullptr);
    EXPECT_EQ(routing::find_known_client("claude-code-and-more"), nullptr);

    EXPECT_EQ(routing::agent_skill_dirs("codex"), (Paths{home() / ".agents/skills", home() / ".codex/skills"}));
    EXPECT_EQ(routing::agent_skill_dirs("no-such-client"), Paths{home() / ".agents/skills"});
    EXPECT_EQ(*routing::primary_agent_skill_dir("CODEX"), home() / ".agents/skills");

    struct Case {
        const char* in;
        std::optional<std::filesystem::path> want;
    };
    const Case cases[] = {
        {"~/\\x", home() / "x"}, {" rel ", home() / "rel"}, {"/abs", "/abs"}, {"  ", std::nullopt},
        {"~", home()},           {"~\\y", home() / "y"},    {"~user", home() / "~user"},
    };
    for (const auto& c : cases) EXPECT_EQ(routing::expand_user_path(c.in), c.want) << c.in;

    {
        vorn::core::os::ScopedHomeResolver none([] { return std::optional<std::filesystem::path>(); });
        auto primary = routing::primary_agent_skill_dir("codex");
        ASSERT_FALSE(primary);
        EXPECT_EQ(primary.error().message, "无法解析 Agent 技能目录");
        EXPECT_FALSE(routing::primary_agent_skill_dir("unknown"));
        EXPECT_EQ(routing::expand_user_path("~/x"), std::nullopt);
        EXPECT_EQ(routing::expand_user_path("/abs"), std::filesystem::path("/abs"));
    }
    EXPECT_EQ(vorn::core::os::home_dir(), home());

    // An empty HOME: the password database's entry.
    ::setenv("HOME", "", 1);
    passwd* pw = ::getpwuid(::getuid());
    ASSERT_NE(pw, nullptr);
    EXPECT_EQ(vorn::core::os::home_dir(), std::filesystem::path(pw->pw_dir));
    ::setenv("HOME", home().c_str(), 1);
}

TEST(TempHomeFixture, ClearsAndRestoresClientVariables) {
    const char* names[] = {"CODEX_HOME", "OPENAI_API_KEY", "ANTHROPIC_BASE_URL", "VORN_CODEX_MODEL_ALIAS"};
    for (const char* n : names) ::setenv(n, "outside", 1);
    ::unsetenv("OPENAI_BASE_URL");
    {
        vorn::test::TempHome home;
        for (const char* n : names) EXPECT_EQ(::getenv(n), nullptr) << n;
        ::setenv("OPENAI_BASE_URL", "set inside", 1);
        ::setenv("CODEX_HOME", "set inside", 1);
    }
    for (const char* n : names) EXPECT_STREQ(::getenv(n), "outside") << n;
    EXPECT_EQ(::getenv("OPENAI_BASE_URL"), nullptr);
    for (const char* n : names) ::unsetenv(n);
}
