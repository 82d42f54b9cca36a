// Apply and release of takeover profiles over a temp home: real shells reading the rc files,
// real client files given back byte for byte, the protected names, the console skill and the
// status record.

#include <gtest/gtest.h>

#include <map>

#include "core/json/write.hpp"
#include "core/record/record.hpp"
#include "core/os/config_paths.hpp"
#include "core/os/launchers.hpp"
#include "store/cli_skill.hpp"
#include "core/os/user_env.hpp"
#include "takeover/apply.hpp"
#include "takeover/codex/codex_config.hpp"
#include "takeover/legacy.hpp"
#include "routing/clients/profile_store.hpp"
#include "takeover_fixture.hpp"

namespace takeover = vorn::takeover;
namespace routing = vorn::routing;
namespace stdfs = std::filesystem;
using vorn::test::put;
using vorn::test::slurp;

namespace {

class TakeoverApply : public vorn::test::TakeoverHome {};

struct ShellCase {
    const char* name;
    std::vector<std::string> shell;
};

// Claude Code through env.sh, as every kind of new shell sees it, and back.
TEST_F(TakeoverApply, ClaudeCodeReachesEveryShellAndComesBack) {
    const ShellCase shells[] = {{"bash -lc", vorn::test::login_bash},
                                {"bash -ic", vorn::test::interactive_bash},
                                {"zsh -ic", vorn::test::interactive_zsh}};
    skeleton_rc_files("export ANTHROPIC_API_KEY=sk-user");
    put(home() / ".zshrc", "# my zsh\nexport ANTHROPIC_API_KEY=sk-user\n");
    put(home() / ".claude" / "settings.json", "{\n  \"theme\": \"dark\"\n}\n");
    const auto profile_before = slurp(home() / ".profile");
    const auto bashrc_before = slurp(home() / ".bashrc");
    const auto zshrc_before = slurp(home() / ".zshrc");
    const auto settings_before = slurp(home() / ".claude" / "settings.json");

    auto cfg = config();
    auto applied = takeover::apply_takeover_profile(config_dir(), cfg, "claude-code");
    ASSERT_TRUE(applied) << applied.error().chain();
    EXPECT_EQ(applied->env_preview, (std::map<std::string, std::string>{{"ANTHROPIC_AUTH_TOKEN", "mint-proxy-tok"},
                                                                       {"ANTHROPIC_BASE_URL", base()}}));
    for (const auto& s : shells) {
        SCOPED_TRACE(s.name);
        EXPECT_EQ(shell_value(s.shell, "ANTHROPIC_BASE_URL"), base());
        EXPECT_EQ(shell_value(s.shell, "ANTHROPIC_AUTH_TOKEN"), "mint-proxy-tok");
        EXPECT_EQ(shell_value(s.shell, "ANTHROPIC_API_KEY"), "<unset>");
    }
    EXPECT_EQ(slurp(home() / ".claude" / "settings.json"), settings_before);

    cfg.active_takeover_ids = {"claude-code"};
    const auto report = takeover::clients_env_report(cfg);
    EXPECT_TRUE(report.claude.configured);
    EXPECT_TRUE(report.claude.issues.empty());
    EXPECT_TRUE(report.claude.missing.empty());
    EXPECT_EQ(report.claude.variables.at("ANTHROPIC_API_KEY"), "未设置");
    EXPECT_EQ(report.claude.variables.at("ANTHROPIC_BASE_URL"), base());
    EXPECT_EQ(report.claude.variables.at("ANTHROPIC_AUTH_TOKEN"), "mint****-tok");

    ASSERT_TRUE(takeover::release_takeover_profile(config_dir(), cfg, "claude-code"));
    EXPECT_EQ(slurp(home() / ".profile"), profile_before);
    EXPECT_EQ(slurp(home() / ".bashrc"), bashrc_before);
    EXPECT_EQ(slurp(home() / ".zshrc"), zshrc_before);
    EXPECT_FALSE(stdfs::exists(env_file()));
    EXPECT_EQ(slurp(home() / ".claude" / "settings.json"), settings_before);
    for (const auto& s : shells) {
        SCOPED_TRACE(s.name);
        EXPECT_EQ(shell_value(s.shell, "ANTHROPIC_API_KEY"), "sk-user");
        EXPECT_EQ(shell_value(s.shell, "ANTHROPIC_BASE_URL"), "<unset>");
    }
}

// A profile naming a variable every shell depends on is refused before anything is written.
TEST_F(TakeoverApply, ProtectedNamesAreRefusedAndNothingChanges) {
    struct Case {
        const char* id;
        std::map<std::string, std::string> env;
        std::vector<std::string> clear;
        const char* refused;
    };
    const Case cases[] = {
        {"custom-path", {{"OPENAI_API_KEY", "{client_key}"}, {"PATH", "/tmp/evil"}}, {}, "PATH"},
        {"custom-preload", {{"OPENAI_API_KEY", "{client_key}"}}, {"LD_PRELOAD"}, "LD_PRELOAD"},
        {"custom-ps1", {{"PS1", "$ "}}, {}, "PS1"},
        {"custom-dyld", {}, {"ANTHROPIC_API_KEY", "DYLD_INSERT_LIBRARIES"}, "DYLD_INSERT_LIBRARIES"},
        {"custom-bashenv", {{"BASH_ENV", "/tmp/x"}}, {}, "BASH_ENV"},
    };
    skeleton_rc_files("export OPENAI_API_KEY=sk-user");
    const auto bashrc_before = slurp(home() / ".bashrc");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        routing::TakeoverProfile p;
        p.id = c.id;
        p.name = c.id;
        p.protocol = "openai";
        p.env_vars = c.env;
        p.clear_vars = c.clear;
        p.skill_dirs = {"~/.custom/skills"};
        EXPECT_FALSE(routing::upsert_custom_profile(config_dir(), p));
        // Stored by hand (or by an older version), it is refused at apply.
        ASSERT_TRUE(routing::save_profile_store(config_dir(), {{p}, {}}));
        auto applied = takeover::apply_takeover_profile(config_dir(), config(), c.id);
        ASSERT_FALSE(applied);
        EXPECT_EQ(applied.error().message, std::string("不允许接管的环境变量：") + c.refused);
        EXPECT_FALSE(stdfs::exists(env_file()));
        EXPECT_EQ(slurp(home() / ".bashrc"), bashrc_before);
        EXPECT_FALSE(stdfs::exists(home() / ".custom"));
        EXPECT_FALSE(vorn::core::process::process_env("OPENAI_API_KEY").has_value());
    }
}

TEST_F(TakeoverApply, ConsoleSkillStaysWhileAnotherTakeoverIsActive) {
    const stdfs::path skill = home() / ".agents" / "skills" / "vorn";
    struct Case {
        const char* name;
        std::vector<std::string> active;  // while "codex" is released
        bool skill_left;
    };
    const Case cases[] = {
        {"alone", {"codex"}, false},
        {"other case of the same id", {"Codex"}, false},
        {"another takeover active", {"codex", "claude-code"}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto cfg = config();
        ASSERT_TRUE(takeover::apply_takeover_profile(config_dir(), cfg, "codex"));
        ASSERT_TRUE(vorn::store::is_our_cli_skill(skill));
        cfg.active_takeover_ids = c.active;
        ASSERT_TRUE(takeover::release_takeover_profile(config_dir(), cfg, "codex"));
        EXPECT_EQ(stdfs::exists(skill), c.skill_left);
        (void)vorn::store::remove_cli_skill({skill.parent_path()});
    }
}

TEST_F(TakeoverApply, EdgeCases) {
    auto cfg = config();

    // Claude Code: conflicting keys hidden, the pair set, no client file written.
    auto claude = takeover::apply_takeover_profile(config_dir(), cfg, "claude-code");
    ASSERT_TRUE(claude);
    EXPECT_TRUE(vorn::core::os::user_env_var_cleared("ANTHROPIC_API_KEY"));
    EXPECT_TRUE(vorn::core::os::user_env_var_cleared("CLAUDE_CODE_API_KEY"));
    EXPECT_EQ(vorn::core::os::read_user_env_var("ANTHROPIC_BASE_URL"), base());
    EXPECT_FALSE(stdfs::exists(home() / ".claude" / "settings.json"));
    EXPECT_EQ(claude->env_preview.size(), 2u);
    ASSERT_TRUE(takeover::release_takeover_profile(config_dir(), cfg, "claude-code"));
    EXPECT_FALSE(stdfs::exists(env_file()));

    // An unknown id changes nothing.
    auto unknown = takeover::release_takeover_profile(config_dir(), cfg, "nope");
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().message, "未找到接管模板：nope");
    EXPECT_EQ(takeover::apply_takeover_profile(config_dir(), cfg, "nope").error().message, "未找到接管模板：nope");

    // WorkBuddy without a home folder: fails after the (empty) variable step.
    {
        vorn::core::os::ScopedHomeResolver no_home([] { return std::optional<stdfs::path>{}; });
        auto wb = takeover::apply_takeover_profile(config_dir(), cfg, "workbuddy");
        ASSERT_FALSE(wb);
        EXPECT_EQ(wb.error().message, "无法解析 WorkBuddy models.json 路径");
    }

    // A custom profile starting "codex" without a catalogue row gets the Codex files.
    routing::TakeoverProfile custom;
    custom.id = "my-codex";
    custom.name = "My Codex";
    custom.protocol = "openai";
    custom.launch_command = "codex";
    ASSERT_TRUE(routing::upsert_custom_profile(config_dir(), custom));
    ASSERT_TRUE(takeover::apply_takeover_profile(config_dir(), cfg, "MY-CODEX"));
    const stdfs::path codex_config = home() / ".codex" / "config.toml";
    EXPECT_TRUE(takeover::codex::codex_config_status(cfg).points_to_gateway);
    ASSERT_TRUE(takeover::release_takeover_profile(config_dir(), cfg, "my-codex"));
    EXPECT_FALSE(stdfs::exists(codex_config));

    // Claude plugins count for Claude profiles only.
    stdfs::create_directories(home() / ".claude" / "plugins" / "one");
    stdfs::create_directories(home() / ".claude" / "plugins" / "two");
    put(home() / ".claude" / "plugins" / "notes.txt", "x");
    for (const auto& p : routing::builtin_takeover_profiles())
        EXPECT_EQ(takeover::plugin_count(p), p.id == "claude-code" ? 2u : 0u) << p.id;
}

TEST_F(TakeoverApply, StatusFindsTheClient) {
    auto cfg = config();
    cfg.active_takeover_ids = {"CLAUDE-CODE"};
    const stdfs::path bin = home() / ".local" / "bin" / "claude";
    put(bin, "#!/bin/sh\n");
    stdfs::permissions(bin, stdfs::perms::owner_all);
    stdfs::create_directories(home() / ".claude" / "skills" / "one");
    put(home() / ".claude" / "skills" / "one" / "SKILL.md", "---\nname: one\n---\n");
    vorn::core::process::set_process_env("PATH", "/nonexistent");

    const auto profile = routing::builtin_takeover_profiles().front();
    const auto st = takeover::takeover_profile_status(config_dir(), cfg, profile);
    EXPECT_TRUE(st.configured);
    EXPECT_TRUE(st.cli_detected);
    EXPECT_EQ(st.cli_path, bin.string());
    EXPECT_TRUE(st.settings_detected);
    EXPECT_TRUE(st.discovered);
    EXPECT_TRUE(st.skills_detected);
    EXPECT_EQ(st.settings_path, (home() / ".claude").string());
    EXPECT_EQ(st.skills_count, 1u);
    EXPECT_TRUE(st.can_delete);

    auto custom = profile;
    custom.settings_path = "  ~/elsewhere/settings.json ";
    EXPECT_EQ(takeover::settings_path_text(custom), "~/elsewhere/settings.json");
    custom.launch_command = "   ";
    EXPECT_FALSE(takeover::detect_cli_path(custom));
}

TEST(TakeoverRecords, StatusWritesEveryKeyInOrder) {
    routing::TakeoverProfileStatus st;
    st.id = "x";
    st.env_preview["B"] = "2";
    st.env_preview["A"] = "1";
    const std::string text = vorn::core::json::write(vorn::core::record::to_value(st));
    EXPECT_EQ(text,
              "{\"id\":\"x\",\"name\":\"\",\"vendor\":\"\",\"description\":\"\",\"protocol\":\"\",\"configured\":false,"
              "\"cli_detected\":false,\"settings_detected\":false,\"discovered\":false,\"skills_detected\":false,"
              "\"settings_path\":null,\"cli_path\":null,\"env_preview\":{\"A\":\"1\",\"B\":\"2\"},\"env_vars\":{},"
              "\"clear_vars\":[],\"settings_dirs\":[],\"skill_dirs\":[],\"launch_command\":null,\"builtin\":false,"
              "\"can_delete\":true,\"skills_count\":0,\"plugins_count\":0}");
    EXPECT_EQ(vorn::core::record::to_value(st).as_object().size(), 22u);
}

}  // namespace

namespace {

// Every entry below `root` with its bytes ("<folder>", "-> target" for a link); vorn's lock
// files (made once, empty, never read as data) left out.
std::map<std::string, std::string> tree_of(const stdfs::path& root) {
    std::map<std::string, std::string> out;
    std::error_code ec;
    for (stdfs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = stdfs::relative(it->path(), root).string();
        if (name.ends_with(".lock")) continue;
        if (it->is_symlink()) out[name] = "-> " + stdfs::read_symlink(it->path()).string();
        else if (it->is_directory()) out[name] = "<folder>";
        else out[name] = slurp(it->path()).value_or("<unreadable>");
    }
    return out;
}

// A full disk at any write of a takeover (each write in turn): every client file, shell file,
// copy and folder is as it was, and so is our own environment; the write after the last one
// lets the takeover through.
TEST_F(TakeoverApply, AFailedWriteAtAnyStepLeavesEveryFileAsItWas) {
    struct Case {
        const char* id;
        bool rc_link;  // ~/.bashrc is a link into the user's dotfiles
    };
    for (const Case& c : {Case{"codex", false}, Case{"codex", true}, Case{"claude-code", false}}) {
        SCOPED_TRACE(std::string(c.id) + (c.rc_link ? " / linked .bashrc" : ""));
        for (const auto& entry : stdfs::directory_iterator(home())) stdfs::remove_all(entry.path());
        skeleton_rc_files("export OPENAI_API_KEY=sk-user");
        if (c.rc_link) {
            put(home() / "dotfiles" / "bashrc", *slurp(home() / ".bashrc"));
            stdfs::remove(home() / ".bashrc");
            stdfs::create_symlink(home() / "dotfiles" / "bashrc", home() / ".bashrc");
        }
        put(home() / ".codex" / "config.toml", "# mine\nmodel = \"o3\"\n");
        put(home() / ".codex" / "auth.json", "{\"OPENAI_API_KEY\": \"sk-user\"}");
        stdfs::create_directories(config_dir());
        // The launch scripts are written whatever becomes of the takeover (only when their
        // bytes change): here they are in place already.
        ASSERT_TRUE(vorn::core::os::write_client_launchers(config_dir(), base(), "mint-proxy-tok"));
        const auto before = tree_of(home());
        const auto overlay = vorn::core::process::process_env_overlay();

        int writes = 0;
        for (int fail_at = 1;; ++fail_at) {
            SCOPED_TRACE("write " + std::to_string(fail_at));
            ASSERT_LT(fail_at, 200);
            int seen = 0;
            bool left_changes = true;
            takeover::TakeOverOptions options;
            options.left_changes = &left_changes;
            options.before_write = [&](const stdfs::path&) -> vorn::core::Status {
                if (++seen == fail_at) return vorn::core::fail("No space left on device (os error 28)");
                return vorn::core::ok();
            };
            auto applied = takeover::take_profile_over(config_dir(), config(), c.id, options);
            if (applied) {
                writes = seen;
                break;
            }
            EXPECT_FALSE(left_changes);
            EXPECT_EQ(tree_of(home()), before);
            EXPECT_EQ(vorn::core::process::process_env_overlay(), overlay);
        }
        // The takeover wrote env.sh and the shell files, and (Codex) the copies, the state and
        // both client files: each of them was a point of failure.
        EXPECT_GE(writes, std::string_view(c.id) == "codex" ? 7 : 3);
        EXPECT_NE(tree_of(home()), before);
        vorn::core::process::test_hooks::clear_process_env_overlay();
    }
}

}  // namespace
