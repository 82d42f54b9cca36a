// `vorn-cli env` as a user runs it: a temp home with Debian's skeleton shell files, the
// configuration on a free loopback port, a real background `serve` started by the command and
// stopped by its pid at the end.

#include <gtest/gtest.h>

#include <signal.h>

#include <thread>

#include "cli_binary.hpp"
#include "commands/command_fixture.hpp"
#include "core/process/pid.hpp"
#include "routing/settings/config_file.hpp"
#include "takeover/takeover_fixture.hpp"

namespace vorn::test {
namespace {

namespace stdfs = std::filesystem;

const auto file_text = slurp;

class CliEnv : public CliTest {
protected:
    void SetUp() override {
        port_ = free_port();
        routing::AppConfig cfg = routing::AppConfig::defaults();
        cfg.port = port_;
        cfg.port_fallback_enabled = false;
        cfg.gateway_watchdog_enabled = false;
        stdfs::create_directories(config_dir());
        ASSERT_TRUE(routing::settings::save_config(routing::settings::config_paths_in(config_dir()), cfg));
        for (auto name : {".profile", ".bashrc"}) stdfs::copy_file(stdfs::path("/etc/skel") / name, home() / name);
    }
    void TearDown() override {
        // The background gateway the command started, stopped by its pid.
        auto text = file_text(config_dir() / "gateway.pid");
        if (!text) return;
        const pid_t pid = static_cast<pid_t>(std::stol(*text));
        if (pid <= 0) return;
        ::kill(pid, SIGTERM);
        for (int i = 0; i < 200 && core::process::is_alive(pid); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        if (core::process::is_alive(pid)) ::kill(pid, SIGKILL);
    }

    std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }

    // What `bash -lc` prints for `name` (not inherited from us).
    std::string login_shell_value(const std::string& name) {
        core::process::RunOptions o;
        o.env = {{name, std::nullopt}};
        o.timeout = std::chrono::seconds(20);
        auto r = core::process::run({"bash", "-lc", "printf '%s' \"${" + name + "-<unset>}\""}, o);
        EXPECT_TRUE(r);
        return r ? r->out.bytes() : std::string("<failed>");
    }

    std::vector<std::string> report_lines(bool claude_configured) const {
        return {"listen_url=" + base(),
                std::string("Claude Code configured=") + (claude_configured ? "true" : "false"),
                "  ANTHROPIC_API_KEY=未设置",
                "  ANTHROPIC_AUTH_TOKEN=mint****-tok",
                "  ANTHROPIC_BASE_URL=" + base(),
                "  CLAUDE_CODE_API_KEY=未设置",
                "Codex configured=false",
                "  CODEX_API_KEY=未设置",
                "  CODEX_CONFIG=未写入",
                "  OPENAI_API_BASE=未设置",
                "  OPENAI_API_KEY=未设置",
                "  OPENAI_BASE_URL=未设置"};
    }

    std::uint16_t port_ = 0;
};

TEST_F(CliEnv, InstallStatusPrintProfilesApplyUninstall) {
    const auto profile_before = file_text(home() / ".profile");
    const auto bashrc_before = file_text(home() / ".bashrc");

    CliRun refused = run_cli({"env", "install"});
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.out, "");
    EXPECT_EQ(refused.err, "Error: 本地网关未运行：请先执行 vorn-cli serve，或加上 --start-gateway 自动启动\n");
    EXPECT_FALSE(stdfs::exists(config_dir() / "env.sh"));
    EXPECT_FALSE(stdfs::exists(config_dir() / "gateway.pid"));

    CliRun installed = run_cli({"env", "install", "--start-gateway"});
    ASSERT_EQ(installed.status, 0) << installed.err;
    auto expected = report_lines(true);
    expected.push_back("launch_scripts=" + config_dir().string());
    EXPECT_EQ(lines_of(installed.out), expected);
    ASSERT_TRUE(stdfs::exists(config_dir() / "gateway.pid"));
    EXPECT_EQ(login_shell_value("ANTHROPIC_BASE_URL"), base());
    EXPECT_EQ(login_shell_value("ANTHROPIC_AUTH_TOKEN"), "mint-proxy-tok");
    EXPECT_NE(config_text().find("claude-code"), std::string::npos);

    CliRun status = run_cli({"env", "status"});
    EXPECT_EQ(status.status, 0) << status.err;
    EXPECT_EQ(lines_of(status.out), report_lines(true));

    CliRun print = run_cli({"env", "print"});
    EXPECT_EQ(print.status, 0);
    EXPECT_EQ(print.out, "export ANTHROPIC_BASE_URL='" + base() +
                             "'\n"
                             "export ANTHROPIC_AUTH_TOKEN='mint-proxy-tok'\n"
                             "export OPENAI_BASE_URL='" +
                             base() + "/v1'\nexport OPENAI_API_BASE='" + base() +
                             "/v1'\n"
                             "export OPENAI_API_KEY='mint-proxy-tok'\n");
    core::process::RunOptions o;
    o.env = {{"SNIPPET", print.out}, {"ANTHROPIC_BASE_URL", std::nullopt}, {"OPENAI_API_KEY", std::nullopt}};
    auto evaluated = core::process::run(
        {"sh", "-c", "eval \"$SNIPPET\"; printf '%s %s %s' \"$ANTHROPIC_BASE_URL\" \"$OPENAI_BASE_URL\" \"$OPENAI_API_KEY\""},
        o);
    ASSERT_TRUE(evaluated);
    EXPECT_EQ(evaluated->out.bytes(), base() + " " + base() + "/v1 mint-proxy-tok");

    CliRun profiles = run_cli({"env", "profiles"});
    EXPECT_EQ(profiles.status, 0);
    auto lines = lines_of(profiles.out);
    ASSERT_EQ(lines.size(), 4u) << profiles.out;
    EXPECT_EQ(lines[0], "claude-code [anthropic] Claude Code configured=true settings=false skills=false");
    EXPECT_EQ(lines[1], "codex [openai] Codex ChatGPT configured=false settings=false skills=false");

    stdfs::remove(config_dir() / "claude-vorn.sh");
    stdfs::remove(config_dir() / "codex-vorn.sh");
    CliRun nope = run_cli({"env", "apply", "nope"});
    EXPECT_EQ(nope.status, 1);
    EXPECT_EQ(nope.out, "");
    EXPECT_EQ(nope.err, "Error: 未找到接管模板：nope\n");
    EXPECT_TRUE(stdfs::exists(config_dir() / "claude-vorn.sh"));
    EXPECT_TRUE(stdfs::exists(config_dir() / "codex-vorn.sh"));

    CliRun removed = run_cli({"env", "uninstall"});
    EXPECT_EQ(removed.status, 0) << removed.err;
    EXPECT_EQ(lines_of(removed.out).at(1), "Claude Code configured=false");
    EXPECT_EQ(file_text(home() / ".profile"), profile_before);
    EXPECT_EQ(file_text(home() / ".bashrc"), bashrc_before);
    EXPECT_FALSE(stdfs::exists(config_dir() / "env.sh"));
    EXPECT_EQ(config_text().find("claude-code"), std::string::npos);
    EXPECT_EQ(login_shell_value("ANTHROPIC_BASE_URL"), "<unset>");
}

TEST_F(CliEnv, ApplyKeepsTheTakeoverListAndRepairFollowsIt) {
    CliRun refused = run_cli({"env", "apply", "codex"});
    EXPECT_EQ(refused.status, 1);
    EXPECT_FALSE(stdfs::exists(home() / ".codex" / "config.toml"));
    CliRun applied = run_cli({"env", "apply", "codex", "--start-gateway"});
    ASSERT_EQ(applied.status, 0) << applied.err;
    EXPECT_EQ(applied.out, "applied profile=Codex ChatGPT configured=true\n");
    EXPECT_TRUE(stdfs::exists(home() / ".codex" / "config.toml"));
    auto loaded = routing::settings::load_config(config_file());
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->config.active_takeover_ids, (std::vector<std::string>{"codex"}));
    EXPECT_TRUE(loaded->config.codex_takeover_enabled);

    CliRun repaired = run_cli({"env", "repair"});
    EXPECT_EQ(repaired.status, 0) << repaired.err;
    auto lines = lines_of(repaired.out);
    EXPECT_NE(std::find(lines.begin(), lines.end(), "Codex configured=true"), lines.end()) << repaired.out;
    EXPECT_EQ(lines.back(), "launch_scripts=" + config_dir().string());

    CliRun removed = run_cli({"env", "uninstall"});
    EXPECT_EQ(removed.status, 0) << removed.err;
    EXPECT_FALSE(stdfs::exists(home() / ".codex" / "config.toml"));
    EXPECT_FALSE(stdfs::exists(config_dir() / "env.sh"));
}

}  // namespace
}  // namespace vorn::test
