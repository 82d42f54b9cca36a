// The client launch of the desktop: a real terminal window under Xvfb running the launch
// script, with a stand-in `claude` first on PATH that records where it started and which
// gateway it was given. The test brings its own `x-terminal-emulator` (an xterm whose window
// has a name of its own), so the machine's choice of terminal does not matter.

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <thread>

#include "commands/command_fixture.hpp"
#include "core/process/pid.hpp"
#include "takeover/hooks.hpp"
#include "takeover_fixture.hpp"

namespace stdfs = std::filesystem;
using vorn::routing::AppConfig;
using vorn::test::put;
using vorn::test::slurp;

namespace {

// Xvfb on the first display number without a lock file; stopped by its pid.
class VirtualDisplay {
public:
    VirtualDisplay() {
        for (int n = 140 + static_cast<int>(::getpid() % 40); n < 260; ++n) {
            std::error_code ec;
            const std::string lock = "/tmp/.X" + std::to_string(n) + "-lock";
            if (stdfs::exists(lock, ec) || stdfs::exists("/tmp/.X11-unix/X" + std::to_string(n), ec)) continue;
            auto pid = vorn::core::process::spawn_detached(
                {"Xvfb", ":" + std::to_string(n), "-screen", "0", "1024x768x24", "-nolisten", "tcp"});
            if (!pid) return;
            pid_ = *pid;
            const stdfs::path socket = "/tmp/.X11-unix/X" + std::to_string(n);
            if (vorn::test::eventually([&] { return stdfs::exists(socket); }, std::chrono::seconds(15)))
                display_ = ":" + std::to_string(n);
            return;
        }
    }
    ~VirtualDisplay() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        for (int i = 0; i < 100 && vorn::core::process::is_alive(pid_); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        if (vorn::core::process::is_alive(pid_)) ::kill(pid_, SIGKILL);
    }
    const std::string& display() const { return display_; }

private:
    pid_t pid_ = -1;
    std::string display_;
};

std::string x_windows(const std::string& display) {
    vorn::core::process::RunOptions o;
    o.env = {{"DISPLAY", display}};
    o.timeout = std::chrono::seconds(10);
    auto r = vorn::core::process::run({"xwininfo", "-root", "-tree"}, o);
    return r ? r->out.bytes() : std::string();
}

TEST(LaunchClient, OpensATerminalRunningTheLaunchScript) {
    VirtualDisplay x;
    ASSERT_FALSE(x.display().empty()) << "Xvfb did not start";
    const std::uint16_t port = vorn::test::free_port();
    auto options = vorn::test::quick_options();
    options.hooks = vorn::takeover::runtime_hooks();
    vorn::test::CommandFixture f([&](AppConfig& c) { c.port = port; }, options);
    const stdfs::path home = f.home.path();
    const stdfs::path record = home / "claude-started.txt";
    const stdfs::path bin = home / "stand-in-bin";
    put(bin / "claude", "#!/bin/sh\n{ pwd; printf '%s\\n' \"$ANTHROPIC_BASE_URL\" \"$ANTHROPIC_AUTH_TOKEN\"; } > '" +
                            record.string() + ".tmp'\nmv '" + record.string() + ".tmp' '" + record.string() +
                            "'\nsleep 5\n");
    stdfs::permissions(bin / "claude", stdfs::perms::owner_all);
    put(bin / "x-terminal-emulator", "#!/bin/sh\nexec xterm -name vorn-launch-test \"$@\"\n");
    stdfs::permissions(bin / "x-terminal-emulator", stdfs::perms::owner_all);
    vorn::core::process::set_process_env("PATH", bin.string() + ":" + vorn::core::process::process_env("PATH").value_or("/usr/bin:/bin"));
    vorn::core::process::set_process_env("DISPLAY", x.display());

    EXPECT_EQ(f.answer("store_launch_client", R"({"client":"  CLAUDE "})"), "null");
    ASSERT_TRUE(vorn::test::eventually([&] { return stdfs::exists(record); }, std::chrono::seconds(20)))
        << "the terminal did not run claude-vorn.sh";
    EXPECT_EQ(slurp(record), home.string() + "\nhttp://127.0.0.1:" + std::to_string(port) + "\nmint-proxy-tok\n");
    // The window of the terminal that runs the script (it stays while the stand-in sleeps).
    EXPECT_NE(x_windows(x.display()).find("\"vorn-launch-test\""), std::string::npos) << x_windows(x.display());

    const stdfs::path dir = f.app.config_dir;
    struct Case {
        std::string args;
        std::string error;
    };
    put(home / "a-file", "x");
    const Case cases[] = {
        {R"({"client":"claude-code"})", "error: 启动脚本不存在：" + (dir / "claude-code-vorn.sh").string()},
        {R"({"client":"../x"})", "error: 启动脚本不存在：" + (dir / "../x-vorn.sh").string()},
        {R"({"client":"codex","workDir":")" + (home / "a-file").string() + R"("})",
         "error: 工作目录无效：" + (home / "a-file").string()},
        {R"({"client":"codex","workDir":"~"})", "error: 工作目录无效：~"},
    };
    for (const auto& c : cases) EXPECT_EQ(f.answer("store_launch_client", c.args), c.error) << c.args;
    vorn::core::process::test_hooks::clear_process_env_overlay();
}

}  // namespace
