// The fixed targets claude / codex / all, the rules that tell our values from the user's,
// the clients-environment report and the release of every takeover, over a temp home.

#include <gtest/gtest.h>

#include "core/os/user_env.hpp"
#include "core/process/env.hpp"
#include "takeover/apply.hpp"
#include "takeover/codex/codex_config.hpp"
#include "takeover/env_values.hpp"
#include "takeover/legacy.hpp"
#include "takeover_fixture.hpp"

namespace takeover = vorn::takeover;
namespace env = vorn::core::os;
namespace stdfs = std::filesystem;
using vorn::test::put;
using vorn::test::slurp;

namespace {

class LegacyTakeover : public vorn::test::TakeoverHome {
protected:
    stdfs::path codex_config() const { return home() / ".codex" / "config.toml"; }
    stdfs::path codex_auth() const { return home() / ".codex" / "auth.json"; }
};

TEST(EnvValueRules, OursAddressAndDisplay) {
    const std::string base = "http://127.0.0.1:8080";
    struct Ours {
        const char* value;
        const char* expected;
        bool ours;
    };
    const Ours ours[] = {
        {"", "", false},
        {"exact", "exact", true},
        {"client-key", "", true},
        {"mint-proxy-tok", "", true},
        {"HTTP://127.0.0.1:8080/v1", "", true},
        {"http://localhost:11434/v1", "", true},
        {"http://127.0.0.1:9/x", "", true},
        {"sk-real-provider-key", "other", false},
        {"https://api.anthropic.com", "", false},
    };
    for (const auto& c : ours)
        EXPECT_EQ(takeover::env_value_is_ours(c.value, c.expected, base, "client-key"), c.ours) << c.value;

    struct Same {
        const char* value;
        const char* base;
        bool same;
    };
    const Same same[] = {
        {"http://127.0.0.1:8080/v1/", "http://127.0.0.1:8080", true},
        {"HTTP://127.0.0.1:8080", "http://127.0.0.1:8080/", true},
        {"  http://127.0.0.1:8080// ", "http://127.0.0.1:8080", true},
        {"http://127.0.0.1:80801", "http://127.0.0.1:8080", false},
        {"", "http://127.0.0.1:8080", false},
        {"http://127.0.0.1:8080", " / ", false},
    };
    for (const auto& c : same) EXPECT_EQ(takeover::same_gateway_address(c.value, c.base), c.same) << c.value;

    EXPECT_EQ(takeover::env_value_display("OPENAI_API_KEY", "sk-abcdefghijklmnop"), "sk-a****mnop");
    EXPECT_EQ(takeover::env_value_display("ANTHROPIC_AUTH_TOKEN", "short"), "********");
    EXPECT_EQ(takeover::env_value_display("OPENAI_BASE_URL", "http://x"), "http://x");
    EXPECT_EQ(takeover::env_value_display("ANYTHING", ""), "未设置");
}

TEST_F(LegacyTakeover, ApplyTargets) {
    const auto cfg = config();
    ASSERT_TRUE(takeover::apply_legacy_takeover(config_dir(), cfg, " Claude "));
    EXPECT_EQ(env::read_user_env_var("ANTHROPIC_BASE_URL"), base());
    EXPECT_TRUE(env::user_env_var_cleared("ANTHROPIC_API_KEY"));

    ASSERT_TRUE(takeover::apply_legacy_takeover(config_dir(), cfg, "all"));
    EXPECT_FALSE(env::read_user_env_var("OPENAI_BASE_URL"));
    EXPECT_FALSE(stdfs::exists(codex_config()));

    auto unknown = takeover::apply_legacy_takeover(config_dir(), cfg, " Cursor ");
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().message, "未知的接管目标「cursor」；可用值：claude / codex / all");

    // Release "claude" drops our four entries, the hiding ones included.
    ASSERT_TRUE(takeover::release_legacy_takeover(config_dir(), cfg, "claude"));
    EXPECT_FALSE(stdfs::exists(env_file()));

    ASSERT_TRUE(takeover::apply_legacy_takeover(config_dir(), cfg, "CODEX"));
    for (auto name : {"OPENAI_BASE_URL", "OPENAI_API_BASE"}) EXPECT_EQ(env::read_user_env_var(name), base() + "/v1");
    for (auto name : {"OPENAI_API_KEY", "CODEX_API_KEY"}) EXPECT_EQ(env::read_user_env_var(name), "mint-proxy-tok");
    EXPECT_TRUE(takeover::codex::codex_config_status(cfg).points_to_gateway);
    ASSERT_TRUE(takeover::release_legacy_takeover(config_dir(), cfg, "codex"));
    EXPECT_FALSE(stdfs::exists(env_file()));
    EXPECT_FALSE(stdfs::exists(codex_config()));
}

TEST_F(LegacyTakeover, ReleaseTakesOnlyOurValues) {
    const auto cfg = config();
    struct Case {
        const char* value;
        bool removed;
    };
    const Case cases[] = {
        {"mint-proxy-tok", true},
        {"http://127.0.0.1:9/x", true},
        {"sk-real-provider-key", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        ASSERT_TRUE(env::set_user_env_var("ANTHROPIC_API_KEY", c.value));
        ASSERT_TRUE(takeover::release_legacy_takeover(config_dir(), cfg, "claude"));
        EXPECT_EQ(env::read_user_env_var("ANTHROPIC_API_KEY").has_value(), !c.removed);
        env::delete_user_env_var("ANTHROPIC_API_KEY");
    }

    // The stored value decides even when our own environment holds another one.
    ASSERT_TRUE(env::set_user_env_var("OPENAI_BASE_URL", base() + "/v1"));
    vorn::core::process::set_process_env("OPENAI_BASE_URL", "https://api.openai.com/v1");
    ASSERT_TRUE(takeover::release_legacy_takeover(config_dir(), cfg, "codex"));
    EXPECT_FALSE(env::read_user_env_var("OPENAI_BASE_URL"));
}

// A local model server the user set up in ~/.bashrc is never touched by a Codex release.
TEST_F(LegacyTakeover, CodexReleaseLeavesTheUsersOwnServer) {
    skeleton_rc_files("export OPENAI_BASE_URL=http://localhost:11434/v1");
    const auto bashrc_before = slurp(home() / ".bashrc");
    const auto profile_before = slurp(home() / ".profile");
    const auto cfg = config();
    ASSERT_TRUE(takeover::apply_legacy_takeover(config_dir(), cfg, "codex"));
    EXPECT_EQ(shell_value(vorn::test::interactive_bash, "OPENAI_BASE_URL"), base() + "/v1");
    // Our process inherited the user's value, as a program started from that shell would.
    vorn::core::process::set_process_env("OPENAI_BASE_URL", "http://localhost:11434/v1");
    ASSERT_TRUE(takeover::release_legacy_takeover(config_dir(), cfg, "codex"));
    EXPECT_EQ(slurp(home() / ".bashrc"), bashrc_before);
    EXPECT_EQ(slurp(home() / ".profile"), profile_before);
    EXPECT_EQ(shell_value(vorn::test::interactive_bash, "OPENAI_BASE_URL"), "http://localhost:11434/v1");
    EXPECT_EQ(shell_value(vorn::test::login_bash, "OPENAI_BASE_URL"), "http://localhost:11434/v1");
}

TEST_F(LegacyTakeover, CodexPartOfTheReport) {
    enum class File { Pointing, Other, None };
    struct Case {
        const char* name;
        bool active;
        File file;
        bool configured;
        std::vector<std::string> issues;
    };
    const std::string not_pointing = "Codex config.toml 未指向本机网关，可点「修复」重新写入";
    const std::string leftover = "检测到残留 Codex 配置指向本机网关，可点「修复」或对 Codex 点「接管/取消」清理";
    const Case cases[] = {
        {"active, pointing", true, File::Pointing, true, {}},
        {"active, other file", true, File::Other, false, {not_pointing}},
        {"active, no file", true, File::None, false, {not_pointing}},
        {"not active, pointing", false, File::Pointing, false, {leftover}},
        {"not active, other file", false, File::Other, false, {}},
        {"not active, no file", false, File::None, false, {}},
    };
    const std::string shown_path = codex_config().string();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto cfg = config();
        std::error_code ec;
        stdfs::remove_all(home() / ".codex", ec);
        if (c.file == File::Pointing) {
            ASSERT_TRUE(takeover::codex::apply_codex_config(cfg));
        }
        if (c.file == File::Other) put(codex_config(), "model = \"o3\"\n");
        for (const auto& [name, value] : takeover::openai_env_values(cfg)) ASSERT_TRUE(env::set_user_env_var(name, value));
        if (c.active) cfg.active_takeover_ids = {"Codex"};

        const auto report = takeover::clients_env_report(cfg);
        const auto& codex = report.codex;
        EXPECT_EQ(codex.client, "Codex");
        EXPECT_EQ(codex.configured, c.configured);
        EXPECT_EQ(codex.issues, c.issues);
        EXPECT_TRUE(codex.missing.empty());
        EXPECT_EQ(report.has_issues, !c.issues.empty());
        EXPECT_EQ(codex.note, c.active ? "写入 config.toml 与 auth.json 接管，请重启 Codex 后生效"
                                       : "未接管：保留你原有的 Codex 配置");
        EXPECT_EQ(codex.variables.at("OPENAI_BASE_URL"), base() + "/v1");
        EXPECT_EQ(codex.variables.at("OPENAI_API_KEY"), "mint****-tok");
        EXPECT_EQ(codex.variables.at("CODEX_API_KEY"), "mint****-tok");
        switch (c.file) {
            case File::Pointing:
                EXPECT_EQ(codex.variables.at("CODEX_CONFIG"), "已指向网关：" + shown_path);
                EXPECT_EQ(codex.variables.at("CODEX_MODEL"), takeover::codex::codex_model_name(cfg));
                break;
            case File::Other:
                EXPECT_EQ(codex.variables.at("CODEX_CONFIG"), "未指向网关：" + shown_path);
                EXPECT_EQ(codex.variables.at("CODEX_MODEL"), "o3");
                break;
            case File::None:
                EXPECT_EQ(codex.variables.at("CODEX_CONFIG"), "未写入");
                EXPECT_FALSE(codex.variables.contains("CODEX_MODEL"));
                break;
        }
    }

    // Active without the variables: the three the client reads are missing.
    for (const auto& [name, value] : takeover::openai_env_values(config())) env::delete_user_env_var(name);
    auto cfg = config();
    cfg.codex_takeover_enabled = true;
    EXPECT_EQ(takeover::clients_env_report(cfg).codex.missing,
              (std::vector<std::string>{"OPENAI_BASE_URL", "OPENAI_API_BASE", "OPENAI_API_KEY"}));
    // ...and one line says how to give them to it.
    EXPECT_EQ(takeover::clients_env_report(cfg).codex.issues.front(),
              "Codex 环境变量未写入（OPENAI_BASE_URL、OPENAI_API_BASE、OPENAI_API_KEY），可点「修复」或对 Codex 点「接管」写入");

    // A Claude leftover alone makes the report have issues.
    stdfs::remove_all(home() / ".codex");
    ASSERT_TRUE(env::set_user_env_var("ANTHROPIC_BASE_URL", base() + "/"));
    const auto report = takeover::clients_env_report(config());
    EXPECT_EQ(report.claude.issues,
              (std::vector<std::string>{
                  "检测到残留 ANTHROPIC_BASE_URL 指向本机网关，可点「修复」或对 Claude 点「接管/取消」清理"}));
    EXPECT_TRUE(report.has_issues);
    EXPECT_EQ(report.listen_url, base());
    EXPECT_FALSE(report.gateway_reachable);
}

// A program whose own environment is older than the takeover (the desktop program, started
// from a shell that had the user's own key) reads the report from disk: both clients taken over.
TEST_F(LegacyTakeover, TheReportFromDiskIgnoresAnOlderProcessEnvironment) {
    auto cfg = config();
    cfg.active_takeover_ids = {"claude-code", "codex"};
    ASSERT_TRUE(takeover::codex::apply_codex_config(cfg));
    for (const auto& values : {takeover::openai_env_values(cfg), takeover::anthropic_env_values(cfg)})
        for (const auto& [name, value] : values) ASSERT_TRUE(env::set_user_env_var(name, value));
    vorn::core::process::set_process_env("OPENAI_API_KEY", "sk-mine");
    const auto in_process = takeover::clients_env_report(cfg);
    EXPECT_TRUE(in_process.claude.configured);
    EXPECT_FALSE(in_process.codex.configured);
    EXPECT_EQ(in_process.codex.missing, std::vector<std::string>{"OPENAI_API_KEY"});
    const auto on_disk = takeover::clients_env_report(cfg, takeover::EnvSource::Disk);
    EXPECT_TRUE(on_disk.claude.configured);
    EXPECT_TRUE(on_disk.codex.configured);
    EXPECT_TRUE(on_disk.codex.missing.empty());
    vorn::core::process::forget_process_env("OPENAI_API_KEY");
}

TEST_F(LegacyTakeover, ClaudeIssuesWhenKeysStayBeside) {
    auto cfg = config();
    cfg.claude_takeover_enabled = true;
    ASSERT_TRUE(env::set_user_env_var("ANTHROPIC_AUTH_TOKEN", "mint-proxy-tok"));
    ASSERT_TRUE(env::set_user_env_var("ANTHROPIC_API_KEY", "sk-a"));
    ASSERT_TRUE(env::set_user_env_var("CLAUDE_CODE_API_KEY", "sk-b"));
    const auto claude = takeover::clients_env_report(cfg).claude;
    EXPECT_EQ(claude.missing, (std::vector<std::string>{"ANTHROPIC_BASE_URL"}));
    EXPECT_FALSE(claude.configured);
    EXPECT_EQ(claude.issues, (std::vector<std::string>{
                                 "同时设置了 ANTHROPIC_AUTH_TOKEN 与 ANTHROPIC_API_KEY，Claude Code 会报警",
                                 "同时设置了 ANTHROPIC_AUTH_TOKEN 与 CLAUDE_CODE_API_KEY，建议仅保留 AUTH_TOKEN"}));
    EXPECT_EQ(claude.note, "仅使用 ANTHROPIC_AUTH_TOKEN 接管，请新开终端后生效");
}

TEST_F(LegacyTakeover, ReleaseAllGivesEverythingBack) {
    skeleton_rc_files("export OPENAI_API_KEY=sk-user");
    put(codex_config(), "# mine\nmodel = \"o3\"\n\n[profiles.fast]\nmodel = \"o4-mini\"\n");
    put(codex_auth(), "{\n  \"auth_mode\": \"chatgpt\",\n  \"tokens\": {\"id_token\": \"t\"}\n}\n");
    const auto profile_before = slurp(home() / ".profile");
    const auto bashrc_before = slurp(home() / ".bashrc");
    const auto config_before = slurp(codex_config());
    const auto auth_before = slurp(codex_auth());

    auto cfg = config();
    ASSERT_TRUE(takeover::apply_takeover_profile(config_dir(), cfg, "claude-code"));
    cfg.active_takeover_ids = {"claude-code"};
    cfg.claude_takeover_enabled = true;
    ASSERT_TRUE(takeover::apply_takeover_profile(config_dir(), cfg, "codex"));
    cfg.active_takeover_ids.push_back("codex");
    cfg.codex_takeover_enabled = true;
    ASSERT_NE(slurp(codex_config()), config_before);
    ASSERT_TRUE(stdfs::exists(home() / ".claude" / "skills" / "vorn"));

    takeover::release_all_takeovers(config_dir(), cfg);
    EXPECT_EQ(slurp(home() / ".profile"), profile_before);
    EXPECT_EQ(slurp(home() / ".bashrc"), bashrc_before);
    EXPECT_EQ(slurp(codex_config()), config_before);
    EXPECT_EQ(slurp(codex_auth()), auth_before);
    EXPECT_FALSE(stdfs::exists(env_file()));
    EXPECT_FALSE(stdfs::exists(home() / ".claude" / "skills" / "vorn"));
    EXPECT_FALSE(stdfs::exists(home() / ".agents" / "skills" / "vorn"));
    EXPECT_EQ(shell_value(vorn::test::login_bash, "OPENAI_API_KEY"), "sk-user");
}

TEST_F(LegacyTakeover, ReapplyFollowsTheConfiguration) {
    auto cfg = config();
    cfg.active_takeover_ids = {"claude-code"};
    // Leftovers of an earlier Codex takeover, no longer in use.
    ASSERT_TRUE(takeover::apply_legacy_takeover(config_dir(), cfg, "codex"));
    cfg.port = port + 1;
    const auto report = takeover::reapply_takeovers(config_dir(), cfg);
    EXPECT_TRUE(report.claude.configured);
    EXPECT_EQ(env::read_user_env_var("ANTHROPIC_BASE_URL"), "http://127.0.0.1:" + std::to_string(port + 1));
    EXPECT_TRUE(env::user_env_var_cleared("CLAUDE_CODE_API_KEY"));
    EXPECT_FALSE(env::read_user_env_var("OPENAI_API_KEY"));
    EXPECT_FALSE(stdfs::exists(codex_config()));

    ASSERT_TRUE(takeover::write_launcher_scripts(config_dir(), cfg));
    EXPECT_NE(slurp(config_dir() / "claude-vorn.sh")->find("127.0.0.1:" + std::to_string(port + 1)), std::string::npos);
    EXPECT_TRUE(stdfs::exists(config_dir() / "codex-vorn.sh"));
    EXPECT_FALSE(stdfs::exists(codex_config()));
    cfg.codex_takeover_enabled = true;
    ASSERT_TRUE(takeover::write_launcher_scripts(config_dir(), cfg));
    EXPECT_TRUE(takeover::codex::codex_config_status(cfg).points_to_gateway);
}

}  // namespace
