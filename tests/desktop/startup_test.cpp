// Start-up of the real program under Xvfb: the first start presents `main`, later starts
// bring it forward and end, a stranger holding the lock, a runtime that cannot be made.

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "desktop/desktop_session.hpp"

namespace vorn::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr std::string_view already_running = "已有 VORN 实例在运行，已请求其显示主窗口，本进程退出";
constexpr std::string_view unguarded = "单实例控制口被占用且无 VORN 应答，跳过单实例保护继续启动";

std::size_t count_of(const std::string& text, std::string_view what) {
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
    return n;
}

class DesktopStartup : public ::testing::Test {
protected:
    void SetUp() override {
        if (!session_.ready()) GTEST_SKIP() << session_.skip_reason();
    }
    std::string only_main() {
        std::string id;
        DesktopSession::wait_until(
            [&] {
                auto ids = session_.windows_named("ORVEL");
                id = ids.size() == 1 ? ids[0] : "";
                return !id.empty();
            },
            30s);
        return id;
    }
    bool active(const std::string& id) {
        return DesktopSession::wait_until(
            [&] {
                std::string now = session_.x({"xdotool", "getactivewindow"});
                return now.substr(0, now.find('\n')) == id;
            },
            10s);
    }
    DesktopSession session_;
};

TEST_F(DesktopStartup, LaterStartsBringTheFirstForwardAndEnd) {
    ProgramRun first = session_.start_vorn();
    std::string id = only_main();
    ASSERT_FALSE(id.empty()) << DesktopSession::read_file(first.err);
    EXPECT_TRUE(active(id));
    EXPECT_EQ(session_.x({"xprop", "-id", id, "_NET_WM_STATE"}).find("_NET_WM_STATE_SKIP_TASKBAR"), std::string::npos);

    for (int start = 2; start <= 3; ++start) {
        session_.x({"xdotool", "windowminimize", "--sync", id});
        ASSERT_TRUE(DesktopSession::wait_until([&] { return session_.windows_named("ORVEL").empty(); }, 10s));
        ProgramRun later = session_.start_vorn();
        EXPECT_EQ(session_.wait_exit(later, 20s), std::optional<int>(0)) << DesktopSession::read_file(later.err);
        EXPECT_EQ(only_main(), id) << "start " << start;
        EXPECT_TRUE(active(id)) << "start " << start;
        EXPECT_EQ(count_of(session_.log_text(), already_running), static_cast<std::size_t>(start - 1));
    }
    session_.screenshot("startup-brought-forward");
    EXPECT_EQ(session_.stop(first), 0);
    EXPECT_EQ(count_of(session_.log_text(), unguarded), 0u);

    // The lock is free again: a new start is the holder (no warning).
    ProgramRun next = session_.start_vorn();
    ASSERT_FALSE(only_main().empty());
    EXPECT_EQ(session_.stop(next), 0);
    EXPECT_EQ(count_of(session_.log_text(), unguarded), 0u);
}

TEST_F(DesktopStartup, AStrangerHoldingTheLockLeavesItUnguarded) {
    fs::path folder = session_.runtime_dir() / "vorn";
    fs::create_directories(folder);
    ProgramRun stranger = session_.start_program({"flock", (folder / "instance.lock").string(), "sleep", "60"});
    ASSERT_TRUE(DesktopSession::wait_until([&] { return fs::exists(folder / "instance.lock"); }, 5s));
    std::this_thread::sleep_for(200ms);
    ProgramRun run = session_.start_vorn();
    std::string id = only_main();
    ASSERT_FALSE(id.empty()) << DesktopSession::read_file(run.err);
    EXPECT_TRUE(active(id));
    EXPECT_EQ(count_of(session_.log_text(), unguarded), 1u);
    EXPECT_EQ(session_.stop(run), 0) << DesktopSession::read_file(run.err).substr(0, 4000);
    session_.stop(stranger);
}

TEST_F(DesktopStartup, ARuntimeThatCannotBeMadeEndsWith101) {
    fs::path file = session_.root() / "plain-file";
    std::ofstream(file) << "x";
    ProgramRun run = session_.start_vorn({{"VORN_CONFIG_DIR", (file / "config").string()}});
    EXPECT_EQ(session_.wait_exit(run, 20s), std::optional<int>(101));
    EXPECT_TRUE(DesktopSession::read_file(run.err).starts_with("failed to initialize VORN runtime"))
        << DesktopSession::read_file(run.err);
    EXPECT_TRUE(session_.windows_named("ORVEL").empty());
}

}  // namespace
}  // namespace vorn::test
