// `vorn-cli me` in a terminal: a detached tmux pane 200 columns wide, read with capture-pane.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>
#include <thread>

#include "agent_test_support.hpp"
#include "commands/command_fixture.hpp"
#include "core/json/parse.hpp"
#include "core/json/write.hpp"
#include "core/process/run.hpp"
#include "support/fake_upstream.hpp"
#include "support/own_sleep.hpp"
#include "support/temp_home.hpp"

namespace {

namespace stdfs = std::filesystem;
namespace json = vorn::core::json;
using namespace vorn::test::agent;
namespace process = vorn::core::process;
using std::chrono::milliseconds;
using vorn::test::FakeUpstream;
using vorn::test::ScriptedResponse;
using vorn::test::StreamPiece;

std::string sh_quote(std::string_view s) {
    std::string out = "'";
    for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

class CliMeTmux : public ::testing::Test {
protected:
    void SetUp() override {
        if (!process::find_program("tmux")) GTEST_SKIP() << "tmux is not installed (scripts/install-deps)";
        vorn::test::write_config(home.config_dir(), [this](vorn::routing::AppConfig& cfg) {
            cfg.port = vorn::test::free_port();
            vorn::test::agent::use_upstream(cfg, upstream);
        });
        socket = "vorn-me-" + std::to_string(::getpid());
        const std::string shell = "env -i PATH=" + sh_quote(std::getenv("PATH")) + " HOME=" + sh_quote(home.path().string()) +
                                  " VORN_CONFIG_DIR=" + sh_quote(home.config_dir().string()) +
                                  " PS1='PROMPT> ' TERM=xterm bash --norc --noprofile -i";
        ASSERT_TRUE(tmux({"new-session", "-d", "-s", "me", "-x", "200", "-y", "50", shell}));
    }
    void TearDown() override {
        if (!socket.empty()) (void)tmux({"kill-server"});
    }
    bool tmux(std::vector<std::string> args) {
        std::vector<std::string> argv{"tmux", "-L", socket};
        argv.insert(argv.end(), args.begin(), args.end());
        auto r = process::run(argv);
        return r && r->exit_code == 0;
    }
    std::string pane() {
        auto r = process::run({"tmux", "-L", socket, "capture-pane", "-p", "-t", "me"});
        return r ? r->out.bytes() : std::string();
    }
    void type(const std::string& line) {
        ASSERT_TRUE(tmux({"send-keys", "-t", "me", "-l", line}));
        ASSERT_TRUE(tmux({"send-keys", "-t", "me", "Enter"}));
    }
    std::string wait_for(std::string_view text, std::chrono::seconds limit = std::chrono::seconds(30)) {
        std::string seen;
        vorn::test::eventually([&] {
            seen = pane();
            return seen.find(text) != std::string::npos;
        }, limit);
        return seen;
    }
    std::string cli() const { return sh_quote(vorn::test::cli_program().string()); }

    FakeUpstream upstream;
    vorn::test::TempHome home;
    std::string socket;
};

TEST_F(CliMeTmux, StreamedAnswerIsOneLineRewrittenInPlace) {
    std::vector<StreamPiece> pieces;
    std::string answer;
    for (int i = 0; i < 40; ++i) {
        std::string piece = "word" + std::to_string(i) + " ";
        answer += piece;
        pieces.push_back({milliseconds(10), chunk(piece)});
    }
    pieces.push_back({milliseconds(0), "data: [DONE]\n\n"});
    upstream.push(ScriptedResponse::sse(pieces));
    type(cli() + " me send hello --lang en < /dev/null");
    std::string seen = wait_for("work_dir=");
    ASSERT_NE(seen.find("work_dir="), std::string::npos) << seen;
    const std::string streamed = "… " + answer.substr(0, 120);
    EXPECT_NE(seen.find(streamed), std::string::npos) << seen;
    std::size_t lines_with_word0 = 0;
    std::istringstream in(seen);
    for (std::string line; std::getline(in, line);)
        if (line.find("… word0") != std::string::npos) ++lines_with_word0;
    EXPECT_EQ(lines_with_word0, 1u) << seen;
    EXPECT_NE(seen.find("--- vo ---\nword0 word1 "), std::string::npos) << seen;
}

TEST_F(CliMeTmux, InterruptStopsARun) {
    const std::string nap = vorn::test::own_sleep("30", "75");
    type(cli() + " me run '" + nap + "' < /dev/null");
    ASSERT_TRUE(vorn::test::eventually(
        [&] {
            auto r = process::run({"pgrep", "-f", vorn::test::own_sleep_pattern(nap)});
            return r && r->exit_code == 0;
        },
        std::chrono::milliseconds(30000)));
    ASSERT_TRUE(tmux({"send-keys", "-t", "me", "C-c"}));
    std::string seen;
    // The result lines, then the prompt again.
    vorn::test::eventually([&] {
        seen = pane();
        auto result = seen.find("exit=signal 9\ntimed_out=true\n");
        return result != std::string::npos && seen.find("PROMPT>", result) != std::string::npos;
    }, std::chrono::seconds(20));
    auto result = seen.find("exit=signal 9\ntimed_out=true\n");
    ASSERT_NE(result, std::string::npos) << seen;
    EXPECT_NE(seen.find("PROMPT>", result), std::string::npos) << seen;
    auto left = process::run({"pgrep", "-f", vorn::test::own_sleep_pattern(nap)});
    ASSERT_TRUE(left);
    EXPECT_NE(left->exit_code, 0);
}

TEST_F(CliMeTmux, NoTerminalForTheCommand) {
    auto start = std::chrono::steady_clock::now();
    type(cli() + " me run 'cat /dev/tty; echo rc=$?' < /dev/null");
    std::string seen = wait_for("rc=");
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
    auto at = seen.find("rc=");
    ASSERT_NE(at, std::string::npos) << seen;
    EXPECT_NE(seen.substr(at, 4), "rc=0") << seen;
}

// Closing the terminal (the tmux session ends, its shell and the program get SIGHUP) leaves no
// command of the program running.
TEST_F(CliMeTmux, ClosingTheTerminalStopsARun) {
    const std::string mark = "VORN_TEST_MARK=tmux-hangup-" + std::to_string(::getpid());
    type(mark + " " + cli() + " me run 'sleep 60' < /dev/null");
    ASSERT_TRUE(vorn::test::eventually([&] { return !marked_processes("sleep", mark).empty(); }, milliseconds(30000)));
    ASSERT_TRUE(tmux({"kill-session", "-t", "me"}));
    const auto closed = std::chrono::steady_clock::now();
    EXPECT_TRUE(vorn::test::eventually([&] { return marked_processes("sleep", mark).empty(); }, milliseconds(3000)));
    EXPECT_LT(std::chrono::steady_clock::now() - closed, std::chrono::seconds(3));
    EXPECT_TRUE(vorn::test::eventually([&] { return marked_processes("vorn-cli", mark).empty(); }, milliseconds(10000)));
}

}  // namespace
