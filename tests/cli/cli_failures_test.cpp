// Commands that fail as a new user meets them: the exit status, what each stream says, and a
// configuration left as it was. Also: an interrupted command leaves no git behind.

#include <signal.h>

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <thread>

#include "cli_binary.hpp"
#include "cli_serve_support.hpp"
#include "core/fs/files.hpp"
#include "core/json/parse.hpp"
#include "core/json/write.hpp"
#include "core/runtime.hpp"
#include "support/fake_upstream.hpp"
#include "support/git_upstreams.hpp"
#include "support/own_sleep.hpp"
#include "support/service_clock.hpp"

namespace vorn::test {
namespace {

namespace stdfs = std::filesystem;

std::string text_of(const stdfs::path& p) {
    auto text = core::fs::read_file(p);
    return text ? *text : std::string("<missing>");
}

// The command lines of the processes now running that mention `needle`.
std::vector<std::string> processes_mentioning(const std::string& needle) {
    std::vector<std::string> found;
    std::error_code ec;
    for (const auto& entry : stdfs::directory_iterator("/proc", ec)) {
        const std::string name = entry.path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        auto read = core::fs::read_file(entry.path() / "cmdline");  // fails for one that just ended
        if (!read) continue;
        std::string cmdline = std::move(*read);
        std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
        if (cmdline.find(needle) != std::string::npos) found.push_back(name + ": " + cmdline);
    }
    return found;
}

// Runs `run` (a vorn-cli run) on a thread, waits until a process mentions `needle` and
// interrupts the vorn-cli this test started: whether such a process showed up, and whether the
// vorn-cli was found.
std::pair<bool, bool> interrupt_once_running(const std::function<void()>& run, const std::string& needle) {
    std::thread cli_run(run);
    const bool running = eventually([&] { return !processes_mentioning(needle).empty(); }, std::chrono::seconds(30));
    std::optional<pid_t> cli = find_cli_child();
    if (cli) ::kill(*cli, SIGINT);
    cli_run.join();
    return {running, cli.has_value()};
}

class CliFailures : public CliTest {
protected:
    CliFailures() : runtime_(2) { runtime_.start(); }
    ~CliFailures() override {
        runtime_.stop();
        runtime_.join();
    }
    core::Runtime runtime_;
};

TEST_F(CliFailures, FailedCommandsExitWithTheirStatusAndLeaveTheConfigurationAlone) {
    // Every repository address goes to a local folder that holds no repository: each clone
    // fails at once, without the network.
    GitUpstreams git(home());
    FakeUpstream down(runtime_);
    down.start();
    down.push(ScriptedResponse::json(503, R"({"error":"down"})").repeating());
    // The free channel on the same failing upstream: every enabled provider fails.
    const EnvChanges all_down{{"VORN_FREE_ROUTE_ORIGINS", down.origin()}};

    struct Case {
        std::string name;
        std::vector<std::string> args;
        EnvChanges env;
        int status;
        std::vector<std::string> out;  // texts standard output holds
        std::vector<std::string> err;  // texts standard error holds
        bool prepared = true;          // a configuration with one provider exists before
    };
    const std::vector<Case> cases = {
        {"init without a base URL", {"init", "--api-key", "k", "--model", "m"}, {}, 2, {}, {"--base-url is required", "Usage: vorn-cli init"}},
        {"init on a fresh home without a base URL", {"init"}, {}, 2, {}, {"is required"}, false},
        {"init with a base URL without scheme", {"init", "--base-url", "api.example.test/v1", "--api-key", "k", "--model", "m"},
         {}, 2, {}, {"Base URL 必须以 http:// 或 https:// 开头"}},
        {"init with a base URL without host", {"init", "--base-url", "https:///v1", "--api-key", "k", "--model", "m"},
         {}, 2, {}, {"Base URL 缺少主机名：https:///v1"}},
        {"init with a bad base URL on a fresh home", {"init", "--base-url", "ftp://h", "--api-key", "k", "--model", "m"},
         {}, 2, {}, {"Base URL 必须以 http:// 或 https:// 开头"}, false},
        {"init with a space in the base URL", {"init", "--base-url", "https://h .test", "--api-key", "k", "--model", "m"},
         {}, 2, {}, {"Base URL 不能包含空白或控制字符"}},
        {"test with every provider failing", {"test"}, all_down, 1,
         {"实验·免费通道: Unavailable (", "CLI 初始化模型: Unavailable (", "  原因："},
         {"Error: 2 个已启用的模型配置不可用"}},
        {"skill info of an unknown skill", {"skill", "info", "nosuch"}, {}, 1, {}, {"Error: 未找到技能：nosuch"}},
        {"skill search with no repository readable", {"skill", "search", "pdf"}, {}, 1, {},
         {"无法读取技能仓 ", "Error: 没有可读取的技能仓库，无法搜索"}},
        {"skill list names the unreadable repositories", {"skill", "list"}, {}, 0, {"暂无已安装技能"}, {"无法读取技能仓 "}},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.name);
        const stdfs::path dir = home() / ("config-" + std::to_string(i));
        EnvChanges env = c.env;
        env.emplace_back("VORN_CONFIG_DIR", dir.string());
        if (c.prepared) {
            ASSERT_EQ(run_cli({"init", "--base-url", down.origin() + "/v1", "--api-key", "sk-k", "--model", "m"},
                              {{"VORN_CONFIG_DIR", dir.string()}})
                          .status,
                      0);
        }
        const std::string before = text_of(dir / "config.toml");
        const CliRun r = run_cli(c.args, env);
        EXPECT_EQ(r.status, c.status) << r.out << r.err;
        for (const auto& text : c.out) EXPECT_NE(r.out.find(text), std::string::npos) << text << "\n" << r.out;
        for (const auto& text : c.err) EXPECT_NE(r.err.find(text), std::string::npos) << text << "\n" << r.err;
        if (c.out.empty()) {
            EXPECT_EQ(r.out, "");
        }
        EXPECT_EQ(text_of(dir / "config.toml"), before) << "the configuration changed";
        if (!c.prepared) {
            EXPECT_FALSE(stdfs::exists(dir)) << "a rejected command line creates nothing";
        }
    }
}

TEST_F(CliFailures, InitPrintsTheProviderItAddedAndThatItIsActive) {
    const CliRun r = run_cli({"init", "--base-url", "https://api.example.test/v1//", "--api-key", "sk-0123456789abcdef",
                              "--model", "gpt-x"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    const auto cfg = stored_config(config_dir());
    ASSERT_TRUE(cfg.active_provider_id);
    EXPECT_EQ(r.out, "已添加模型配置：CLI 初始化模型 [OpenAI Compatible] gpt-x -> https://api.example.test/v1 (sk-0****cdef)\n"
                     "已设为当前使用的模型配置（id " + *cfg.active_provider_id + "）\n"
                     "config_dir=" + config_dir().string() + "\nconfig_file=" + config_file().string() + "\n");
}

TEST_F(CliFailures, AnInterruptedSearchLeavesNoGitBehind) {
    // A server that takes the connection and never answers: the clone stalls.
    Listener stalled;
    ASSERT_TRUE(stalled.ok());
    const std::string origin = "http://127.0.0.1:" + std::to_string(stalled.port()) + "/";
    GitUpstreams git(home());
    git.write_gitconfig({{"github.com", origin}, {"www.github.com", origin}, {"gitee.com", origin}});

    // The clone of a preferred repository runs into the cache under the home folder.
    const std::string mark = (config_dir() / "store").string();
    const auto [cloning, cli] = interrupt_once_running(
        [&] {
            const CliRun r = run_cli({"skill", "search", "pdf"}, {{"GIT_ALLOW_PROTOCOL", "file:http"}});
            EXPECT_NE(r.status, 0);
        },
        mark);
    ASSERT_TRUE(cloning) << "git clone did not start";
    ASSERT_TRUE(cli) << "vorn-cli was not found";

    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    std::vector<std::string> left;
    do {
        left = processes_mentioning(mark);
        const auto helpers = processes_mentioning("127.0.0.1:" + std::to_string(stalled.port()));
        left.insert(left.end(), helpers.begin(), helpers.end());
        if (left.empty()) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    } while (std::chrono::steady_clock::now() < until);
    EXPECT_TRUE(left.empty()) << left.front();
}

// An interrupt of `vorn-cli me run` stops the command it runs (its agent's stop) instead of
// ending the program, which reports the stopped command.
TEST_F(CliFailures, AnInterruptStopsTheCommandOfMeRun) {
    // The running sleep's own command line, which vorn-cli's (holding "$((5))") does not contain.
    const std::string command = vorn::test::own_sleep("30", "5");
    CliRun r;
    const auto [running, cli] = interrupt_once_running(
        [&] {
            r = run_cli({"me", "run", command.substr(0, command.size() - 1) + "$((5))"}, {}, std::chrono::seconds(25));
        },
        command);
    ASSERT_TRUE(running) << "the command did not start";
    ASSERT_TRUE(cli) << "vorn-cli was not found";
    EXPECT_NE(r.out.find("\ntimed_out=true\n"), std::string::npos) << r.out << r.err;
    EXPECT_NE(r.status, 0);
    EXPECT_TRUE(eventually([&] { return processes_mentioning(command).empty(); }, std::chrono::seconds(5)));
}

using CliServeStop = CliServeTest;

TEST_F(CliServeStop, SigtermEndsServeAndTheGitOfAWebStoreJob) {
    Listener stalled;
    ASSERT_TRUE(stalled.ok());
    const std::string origin = "http://127.0.0.1:" + std::to_string(stalled.port()) + "/";
    GitUpstreams git(home());
    git.write_gitconfig({{"github.com", origin}, {"www.github.com", origin}, {"gitee.com", origin}});
    const std::uint16_t gateway_port = free_port();
    const std::uint16_t web_port = free_port();
    edit_config([&](routing::AppConfig& c) { c.port = gateway_port; });

    ServeProcess serve({"--webui", "--webui-port", std::to_string(web_port)}, {{"GIT_ALLOW_PROTOCOL", "file:http"}});
    const std::string web = "http://127.0.0.1:" + std::to_string(web_port);
    ASSERT_TRUE(wait_healthy(web, "/api/health"));
    const std::string key = stored_config(config_dir()).gateway_client_api_key;
    auto login = fetch("POST", web + "/api/login", R"({"key":)" + core::json::quoted(key) + "}");
    ASSERT_TRUE(login);
    ASSERT_EQ(login->status(), 200) << login->body;
    auto token = core::json::parse(login->body);
    ASSERT_TRUE(token && token->get_string("token"));
    const std::string bearer = "Bearer " + *token->get_string("token");

    // The page's fetch of the preferred repositories: its clone stalls.
    std::thread job([&] {
        (void)fetch("POST", web + "/api/invoke", R"({"cmd":"store_ensure_preferred_repo"})", {{"authorization", bearer}});
    });
    const std::string mark = (config_dir() / "store").string();
    const bool cloning = eventually([&] { return !processes_mentioning(mark).empty(); }, std::chrono::seconds(30));
    serve.signal(SIGTERM);
    const auto stopped_at = std::chrono::steady_clock::now();
    const CliRun done = serve.finish();
    const auto took = std::chrono::steady_clock::now() - stopped_at;
    job.join();
    ASSERT_TRUE(cloning) << "git clone did not start";
    EXPECT_EQ(done.status, 0) << done.err;
    // Not the clone's minutes: the stop ends the job's git (the bound is far above a normal stop).
    EXPECT_LT(took, std::chrono::seconds(20));
    EXPECT_TRUE(eventually([&] { return processes_mentioning(mark).empty(); }, std::chrono::seconds(3)))
        << processes_mentioning(mark).front();
}

}  // namespace
}  // namespace vorn::test
