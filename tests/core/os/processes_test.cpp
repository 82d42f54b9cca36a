#include "core/os/processes.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <iostream>
#include <random>
#include <thread>

#include "core/process/pid.hpp"
#include "core/process/run.hpp"

namespace proc = vorn::core::process;
namespace sys = vorn::core::os;
namespace stdfs = std::filesystem;
using namespace std::chrono;

namespace {

// A folder under the system's temp folder that other users may enter; removed after.
class OpenTempDir {
public:
    OpenTempDir() {
        std::string tmpl = (stdfs::temp_directory_path() / "vorn-proc-XXXXXX").string();
        if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp");
        path_ = tmpl;
        stdfs::permissions(path_, stdfs::perms(0755));
    }
    ~OpenTempDir() {
        std::error_code ec;
        stdfs::remove_all(path_, ec);
    }
    const stdfs::path& path() const { return path_; }

private:
    stdfs::path path_;
};

// A program name no other process on this machine has.
std::string unique_name(const std::string& stem) {
    std::random_device rd;
    return stem + "-" + std::to_string(::getpid()) + "-" + std::to_string(rd() % 1000000);
}

bool gone_within(pid_t pid, milliseconds limit) {
    auto end = steady_clock::now() + limit;
    while (steady_clock::now() < end) {
        if (!proc::is_alive(pid)) return true;
        std::this_thread::sleep_for(milliseconds(20));
    }
    return !proc::is_alive(pid);
}

pid_t start(const std::vector<std::string>& argv) {
    auto pid = proc::spawn_detached(argv);
    EXPECT_TRUE(pid) << (pid ? "" : pid.error().chain());
    return pid ? *pid : -1;
}

// The started program has exec'd (its /proc/PID/exe is no longer the shell or ours).
void wait_for_exe(pid_t pid, const std::string& name) {
    for (int i = 0; i < 300; ++i) {
        auto exe = proc::exe_path(pid);
        if (exe && exe->filename() == name) return;
        std::this_thread::sleep_for(milliseconds(10));
    }
}

}  // namespace

TEST(Processes, IsProcessRunning) {
    EXPECT_TRUE(sys::is_process_running(static_cast<std::uint32_t>(::getpid())));
    EXPECT_FALSE(sys::is_process_running(0));
    EXPECT_FALSE(sys::is_process_running(2147480000u));
    EXPECT_FALSE(sys::is_process_running(4000000000u));
    pid_t p = start({"true"});
    ASSERT_TRUE(gone_within(p, seconds(5)));
    EXPECT_FALSE(sys::is_process_running(static_cast<std::uint32_t>(p)));
}

TEST(Processes, KillByPidEndsAProcessThatIgnoresSigterm) {
    // An ignored signal stays ignored across exec.
    pid_t p = start({"/bin/sh", "-c", "trap '' TERM; exec sleep 60"});
    wait_for_exe(p, "sleep");
    const auto t0 = steady_clock::now();
    sys::kill_process_by_pid(static_cast<std::uint32_t>(p));
    EXPECT_FALSE(proc::is_alive(p));
    EXPECT_GE(steady_clock::now() - t0, milliseconds(2900)) << "SIGKILL came before the 3 s";
}

TEST(Processes, Pid1AndOurselvesAreNeverSignalled) {
    sys::kill_process_by_pid(1);
    sys::kill_process_by_pid(static_cast<std::uint32_t>(::getpid()));
    sys::kill_process_by_pid(0);
    EXPECT_TRUE(sys::is_process_running(static_cast<std::uint32_t>(::getpid())));
    EXPECT_TRUE(proc::is_alive(1));
}

TEST(Processes, KillByImageEndsOnlyOurUsersProcessesOfThatName) {
    OpenTempDir dir;
    const std::string name = unique_name("vorn-t-sleep");
    const stdfs::path copy = dir.path() / name;
    stdfs::copy_file(*proc::find_program("sleep"), copy);
    stdfs::permissions(copy, stdfs::perms(0755));

    pid_t ours = start({copy.string(), "60"});
    pid_t deleted = start({copy.string(), "61"});
    pid_t plain_sleep = start({"sleep", "60"});
    pid_t other_user = start({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", copy.string(), "62"});
    for (pid_t p : {ours, deleted, other_user}) wait_for_exe(p, name);
    wait_for_exe(plain_sleep, "sleep");

    // A program whose file was replaced shows as "<path> (deleted)"; it still counts.
    const stdfs::path copy2 = dir.path() / (name + ".new");
    stdfs::copy_file(copy, copy2);
    stdfs::rename(copy2, copy);

    sys::kill_process_by_image(name + ".EXE");
    EXPECT_TRUE(gone_within(ours, seconds(5)));
    EXPECT_TRUE(gone_within(deleted, seconds(5)));
    EXPECT_TRUE(proc::is_alive(plain_sleep)) << "another program's process";
    EXPECT_TRUE(proc::is_alive(other_user)) << "another user's process";

    for (pid_t p : {plain_sleep, other_user}) proc::terminate(p);
}

// Run in a copy of this test program under a unique name (see the next test).
TEST(Processes, KillByImageOfOurOwnNameLeavesUsAlive) {
    if (!::getenv("VORN_T_SELF_IMAGE")) GTEST_SKIP() << "runs inside KillByImageNeverStopsItself";
    auto exe = proc::exe_path(::getpid());
    ASSERT_TRUE(exe);
    sys::kill_process_by_image(exe->filename().string() + ".exe");
    std::cout << "STILL-ALIVE" << std::endl;
}

TEST(Processes, KillByImageNeverStopsItself) {
    OpenTempDir dir;
    const stdfs::path copy = dir.path() / unique_name("vorn-t-self");
    auto self = proc::exe_path(::getpid());
    ASSERT_TRUE(self);
    std::error_code ec;
    stdfs::create_hard_link(*self, copy, ec);
    if (ec) stdfs::copy_file(*self, copy);
    proc::RunOptions o;
    o.env = {{"VORN_T_SELF_IMAGE", "1"}};
    o.timeout = seconds(60);
    auto r = proc::run({copy.string(), "--gtest_filter=Processes.KillByImageOfOurOwnNameLeavesUsAlive"}, o);
    ASSERT_TRUE(r) << r.error().chain();
    EXPECT_EQ(r->exit_code, 0) << r->out.bytes() << r->err.bytes();
    EXPECT_NE(r->out.bytes().find("STILL-ALIVE"), std::string::npos) << r->out.bytes();
}
