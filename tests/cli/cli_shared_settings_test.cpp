// One configuration folder, several programs: the command runtime (as the web interface and the
// desktop program run it) in this process and `vorn-cli` commands beside it. A change one of
// them saves is never undone by another's save of something else, and the runtime's view takes
// it in.

#include <gtest/gtest.h>

#include <thread>

#include "cli_binary.hpp"
#include "commands/command_fixture.hpp"
#include "core/json/parse.hpp"
#include "takeover/hooks.hpp"

namespace vorn::test {
namespace {

struct SharedFolder : CommandFixture {
    explicit SharedFolder(const std::function<void(routing::AppConfig&)>& edit) : CommandFixture(edit) {}
    routing::AppConfig stored() const { return stored_config(app.config_dir); }
    std::uint32_t shown_retention() {
        auto v = parsed(answer("get_maintenance_settings"));
        return static_cast<std::uint32_t>(std::stoul(member(v, "logRetentionDays")));
    }
};

std::string retention_args(std::uint32_t days) {
    return R"({"input":{"log_retention_days":)" + std::to_string(days) + "}}";
}

TEST(SharedSettings, ACliChangeSurvivesAnUnrelatedSaveOfTheRuntime) {
    SharedFolder f([](routing::AppConfig& c) {
        c.active_takeover_ids = {"claude-code"};
        c.claude_takeover_enabled = true;
    });
    ASSERT_EQ(f.app.config_copy().active_takeover_ids, std::vector<std::string>{"claude-code"});

    // Another program takes the takeover back, then the page saves the log retention.
    CliRun removed = run_cli({"env", "uninstall"});
    ASSERT_EQ(removed.status, 0) << removed.err;
    ASSERT_TRUE(f.invoke("set_maintenance_settings", retention_args(21)));

    const routing::AppConfig stored = f.stored();
    EXPECT_TRUE(stored.active_takeover_ids.empty());
    EXPECT_FALSE(stored.claude_takeover_enabled);
    EXPECT_EQ(stored.log_retention_days, 21u);
    // The runtime's own copy follows the file, and so does the next save of anything else.
    EXPECT_TRUE(f.app.config_copy().active_takeover_ids.empty());
    ASSERT_TRUE(f.invoke("set_auto_takeover", R"({"enabled":false})"));
    EXPECT_TRUE(f.stored().active_takeover_ids.empty());

    // The other way round: the runtime's change stays through the CLI's next save.
    CliRun on = run_cli({"webui", "on", "--port", "9555"});
    ASSERT_EQ(on.status, 0) << on.err;
    EXPECT_EQ(f.stored().log_retention_days, 21u);
    EXPECT_EQ(f.stored().webui_port, 9555);
    // A change saved by another program is what the next command sees.
    EXPECT_EQ(f.shown_retention(), 21u);
    EXPECT_EQ(f.app.config_copy().webui_port, 9555);
    EXPECT_TRUE(f.app.config_copy().webui_enabled);
}

// "Take every takeover back" is one thing whichever program asks: a custom profile the page
// applied is given back by `vorn-cli env uninstall`, its variables out of env.sh and no shell
// file sourcing it any more.
TEST(SharedSettings, EnvUninstallUndoesATakeoverThePageApplied) {
    auto options = quick_options();
    options.hooks = takeover::runtime_hooks();
    CommandFixture f([](routing::AppConfig& c) { c.port = free_port(); }, options);
    const std::filesystem::path home = f.home.path();
    skeleton_rc_files(home);
    const auto bashrc_before = core::fs::read_file(home / ".bashrc");
    ASSERT_TRUE(f.invoke("save_takeover_profile",
                         R"({"input":{"id":"my-tool","name":"Mine","vendor":"","description":"","protocol":"openai",)"
                         R"("envVars":{"MY_TOOL_BASE":"{openai_base}","MY_TOOL_KEY":"{client_key}"},"clearVars":["MY_TOOL_OLD"]}})"));
    auto applied = f.invoke("apply_takeover_profile", R"({"profileId":"my-tool"})");
    ASSERT_TRUE(applied) << applied.error();
    ASSERT_EQ(stored_config(f.app.config_dir).active_takeover_ids, std::vector<std::string>{"my-tool"});
    const auto env_file = f.app.config_dir / "env.sh";
    ASSERT_NE(core::fs::read_file(env_file).value_or("").find("MY_TOOL_BASE"), std::string::npos);

    CliRun removed = run_cli({"env", "uninstall"});
    ASSERT_EQ(removed.status, 0) << removed.err;
    EXPECT_TRUE(stored_config(f.app.config_dir).active_takeover_ids.empty());
    const std::string left = core::fs::read_file(env_file).value_or("");
    EXPECT_EQ(left.find("MY_TOOL"), std::string::npos) << left;
    for (auto name : {".profile", ".bashrc"}) {
        const std::string rc = core::fs::read_file(home / name).value_or("");
        EXPECT_EQ(rc.find("env.sh"), std::string::npos) << name << ":\n" << rc;
    }
    EXPECT_EQ(core::fs::read_file(home / ".bashrc"), bashrc_before);
    core::process::RunOptions o;
    o.env = {{"MY_TOOL_BASE", std::nullopt}};
    auto shell = core::process::run({"bash", "-lc", "printf '%s' \"${MY_TOOL_BASE-<unset>}\""}, o);
    ASSERT_TRUE(shell);
    EXPECT_EQ(shell->out.bytes(), "<unset>");
}

TEST(SharedSettings, TwoProgramsSavingDifferentFieldsAtOnceKeepBoth) {
    SharedFolder f({});
    constexpr int rounds = 12;
    std::atomic<bool> cli_ok{true};
    std::thread cli([&] {
        for (int i = 0; i < rounds; ++i) {
            CliRun on = run_cli({"webui", "on", "--port", std::to_string(9600 + i)});
            if (on.status != 0) cli_ok = false;
        }
    });
    // Meanwhile the runtime saves another field as fast as it can.
    std::uint32_t days = 1;
    bool runtime_ok = true;
    for (; days <= 60 && runtime_ok; ++days) runtime_ok = f.invoke("set_maintenance_settings", retention_args(days)).has_value();
    cli.join();
    const std::uint32_t last_days = days - 1;
    ASSERT_TRUE(runtime_ok);
    ASSERT_TRUE(cli_ok.load());

    const routing::AppConfig stored = f.stored();
    EXPECT_EQ(stored.log_retention_days, last_days);
    EXPECT_EQ(stored.webui_port, 9600 + rounds - 1);
    EXPECT_TRUE(stored.webui_enabled);
    // One more save of the runtime keeps the CLI's last change too.
    ASSERT_TRUE(f.invoke("set_maintenance_settings", retention_args(3)));
    EXPECT_EQ(f.stored().webui_port, 9600 + rounds - 1);
    EXPECT_EQ(f.stored().log_retention_days, 3u);
}

}  // namespace
}  // namespace vorn::test
