/*
 * Runs real shells and small programs to pin down how a child is started, fed, drained, stopped
 * and reported, and how a process is looked up by pid. Several tests leave a grandchild holding
 * the output pipe, because a pipe ends when its last writer closes it; that separates the end of a
 * program from the end of its output. Upper time bounds leave slack for loaded machines but stay
 * far below the 30 s sleeps.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "core/fs/files.hpp"
#include "core/process/pid.hpp"
#include "core/process/run.hpp"
#include "support/temp_home.hpp"

namespace proc = vorn::core::process;
namespace stdfs = std::filesystem;
using namespace std::chrono;

namespace {

// Above the highest pid Linux hands out (4194304), so no process can have it, yet within a signed
// 32-bit pid_t.
constexpr pid_t kDeadPid = 2147480000;

// A failed start is recorded as a test failure and an empty result returned, so the caller's
// checks still run instead of dereferencing an error.
proc::RunResult must_run(const std::vector<std::string>& argv, const proc::RunOptions& o = {}) {
    auto r = proc::run(argv, o);
    EXPECT_TRUE(r) << (r ? "" : r.error().chain());
    return r ? *r : proc::RunResult{};
}

proc::RunResult sh(const std::string& script, const proc::RunOptions& o = {}) {
    return must_run({"/bin/sh", "-c", script}, o);
}

// Waits (briefly) for a process to be gone.
bool gone_soon(pid_t pid) {
    for (int i = 0; i < 200; ++i) {
        if (!proc::is_alive(pid)) return true;
        std::this_thread::sleep_for(milliseconds(10));
    }
    return false;
}

}  // namespace

TEST(ProcessRun, ExitStatusAndOutputs) {
    // code and sig exclude each other: a shell that kills itself has signal 9 and no exit code,
    // while exit 3 has code 3 and no signal.
    struct Case { std::string script; std::optional<int> code; std::optional<int> sig; std::string out, err; };
    const Case cases[] = {
        {"true", 0, std::nullopt, "", ""},
        {"exit 3", 3, std::nullopt, "", ""},
        {"printf a; printf b >&2", 0, std::nullopt, "a", "b"},
        {"echo only-err >&2; exit 1", 1, std::nullopt, "", "only-err\n"},
        {"kill -9 $$", std::nullopt, SIGKILL, "", ""},
    };
    for (const auto& c : cases) {
        auto r = sh(c.script);
        EXPECT_EQ(r.exit_code, c.code) << c.script;
        EXPECT_EQ(r.signal, c.sig) << c.script;
        EXPECT_EQ(r.out.bytes(), c.out) << c.script;
        EXPECT_EQ(r.err.bytes(), c.err) << c.script;
        EXPECT_FALSE(r.timed_out);
        EXPECT_TRUE(r.output_complete);
    }
}

TEST(ProcessRun, NeverThroughAShellUnlessAsked) {
    // The argument reaches the program as it is: no expansion.
    auto r = must_run({"echo", "$HOME; `id` *"});
    EXPECT_EQ(r.out.bytes(), "$HOME; `id` *\n");
    auto s = proc::run_shell("echo hi; exit 4");
    ASSERT_TRUE(s);
    EXPECT_EQ(s->out.bytes(), "hi\n");
    EXPECT_EQ(s->exit_code, 4);
}

TEST(ProcessRun, StartFailures) {
    auto missing = proc::run({"/nonexistent/program"});
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message, "failed to start /nonexistent/program");
    EXPECT_EQ(missing.error().causes.at(0), "No such file or directory (os error 2)");
    EXPECT_FALSE(proc::run({"no-such-program-anywhere-xyz"}));
    EXPECT_FALSE(proc::run({}));
    proc::RunOptions nowhere;
    // An unusable folder must fail the start, not let the program run in ours.
    nowhere.cwd = "/nonexistent/folder";
    EXPECT_FALSE(proc::run({"true"}, nowhere));
}

TEST(ProcessRun, WorkingFolderEnvironmentAndStdin) {
    vorn::test::TempHome home;
    proc::RunOptions o;
    o.cwd = home.path();
    o.env = {{"VORN_PROBE", "bar"}, {"HOME", std::nullopt}};
    auto r = sh("pwd; echo \"$VORN_PROBE\"; echo \"${HOME-unset}\"", o);
    EXPECT_EQ(r.out.bytes(), home.path().string() + "\nbar\nunset\n");

    auto empty = must_run({"cat"});  // /dev/null: ends at once
    EXPECT_EQ(empty.out.total, 0u);

    std::string big;
    // 200000 bytes exceed the 65536 a Linux pipe holds by default. cat would block on its output
    // while we block on its input, unless run() keeps reading while it still has input to write.
    for (int i = 0; i < 200000; ++i) big += static_cast<char>('a' + i % 26);
    proc::RunOptions in;
    in.stdin_bytes = big;
    auto echoed = must_run({"cat"}, in);
    EXPECT_EQ(echoed.out.bytes(), big);

    // A reader that stops early does not hurt us (no SIGPIPE).
    auto head = must_run({"head", "-c", "10"}, in);
    EXPECT_EQ(head.out.bytes(), big.substr(0, 10));
}

TEST(ProcessRun, BothLargeOutputsDrainedAndBounded) {
    // Far more than a pipe holds, on both streams, interleaved.
    const std::string script =
        "i=0; while [ $i -lt 2000 ]; do echo \"out line $i\"; echo \"err line $i\" >&2; i=$((i+1)); done";
    std::string want_out, want_err;
    for (int i = 0; i < 2000; ++i) {
        want_out += "out line " + std::to_string(i) + "\n";
        want_err += "err line " + std::to_string(i) + "\n";
    }
    auto full = sh(script);
    EXPECT_EQ(full.out.bytes(), want_out);
    EXPECT_EQ(full.err.bytes(), want_err);
    EXPECT_EQ(full.out.line_feeds, 2000u);

    proc::RunOptions small;
    small.limits = {.head_bytes = 100, .tail_bytes = 50};
    auto cut = sh(script, small);
    // The output is 26890 bytes: 2000 times 10 for the fixed text and line feed, plus 6890 digits.
    // The first 100 and the last 50 are kept, but total and line_feeds also count what is dropped.
    EXPECT_EQ(cut.out.total, want_out.size());
    EXPECT_FALSE(cut.out.complete());
    EXPECT_EQ(cut.out.head, want_out.substr(0, 100));
    EXPECT_EQ(cut.out.tail, want_out.substr(want_out.size() - 50));
    EXPECT_EQ(cut.err.tail, want_err.substr(want_err.size() - 50));
    EXPECT_EQ(cut.err.line_feeds, 2000u);

    auto tiny = sh("printf 0123456789", small);
    EXPECT_TRUE(tiny.out.complete());
    EXPECT_EQ(tiny.out.bytes(), "0123456789");
}

TEST(ProcessRun, TimeoutKillsTheGroupWithItsChildren) {
    proc::RunOptions o;
    o.timeout = milliseconds(300);
    auto started = steady_clock::now();
    // The grandchild sleep holds the output pipe open.
    auto r = sh("sleep 30 & echo $!; sleep 30", o);
    auto took = steady_clock::now() - started;
    EXPECT_TRUE(r.timed_out);
    EXPECT_FALSE(r.exit_code.has_value());
    EXPECT_EQ(r.signal, SIGKILL);
    // The group kill ends the grandchild too, which closes the last write end of the pipe, so the
    // reader reaches its end.
    EXPECT_TRUE(r.output_complete);
    EXPECT_LT(took, milliseconds(300) + seconds(2));
    pid_t grandchild = std::stoi(r.out.bytes());
    EXPECT_TRUE(gone_soon(grandchild));
}

TEST(ProcessRun, PipeHeldOutsideTheGroupCostsOnlyTheGrace) {
    proc::RunOptions o;
    // Long enough for the grandchild to be up on a loaded machine before the kill.
    o.timeout = milliseconds(1500);
    o.pipe_grace = milliseconds(500);
    auto started = steady_clock::now();
    // A grandchild in its own session escapes the group kill and keeps the pipe (30 s).
    auto r = sh("setsid sh -c 'echo $$; exec sleep 30' & sleep 30", o);
    auto took = steady_clock::now() - started;
    EXPECT_TRUE(r.timed_out);
    EXPECT_FALSE(r.output_complete);
    // Kill at 1500 ms, then 500 ms waiting for a pipe that does not close: at least 2000 ms. The
    // upper bound of 7 s still proves that the 30 s sleep was not waited for.
    EXPECT_GE(took, milliseconds(1500 + 500));
    EXPECT_LT(took, milliseconds(1500 + 500) + seconds(5));
    std::string text = r.out.bytes();
    ASSERT_FALSE(text.empty());
    pid_t escaped = std::stoi(text);
    EXPECT_TRUE(proc::is_alive(escaped));
    ::kill(escaped, SIGKILL);
    EXPECT_TRUE(gone_soon(escaped));
}

TEST(ProcessRun, ChildExitedButGrandchildHoldsPipeUntilTimeout) {
    proc::RunOptions o;
    // The background sleep inherited standard output, so the pipe stays open after the shell's
    // exit and the run lasts until the 300 ms are over. The exit code is still the shell's own,
    // with no trace of the kill.
    o.timeout = milliseconds(300);
    auto r = sh("sleep 30 & echo started; exit 0", o);
    EXPECT_EQ(r.exit_code, 0);  // the program itself finished
    EXPECT_TRUE(r.timed_out);   // its output did not
    EXPECT_EQ(r.out.bytes(), "started\n");
}

TEST(ProcessRun, TermFirstThenKill) {
    proc::RunOptions polite;
    polite.timeout = milliseconds(200);
    polite.term_grace = milliseconds(2000);
    // A shell runs a trap between commands, so the short sleeps let it answer within about 50 ms,
    // far inside the 2000 ms before the kill. timed_out and an exit code can therefore both be
    // set.
    auto bye = sh("trap 'echo bye; exit 5' TERM; while :; do sleep 0.05; done", polite);
    EXPECT_TRUE(bye.timed_out);
    EXPECT_EQ(bye.exit_code, 5);
    EXPECT_EQ(bye.out.bytes(), "bye\n");

    proc::RunOptions stubborn;
    stubborn.timeout = milliseconds(100);
    stubborn.term_grace = milliseconds(200);
    auto r = sh("trap '' TERM; while :; do sleep 0.05; done", stubborn);
    EXPECT_TRUE(r.timed_out);
    EXPECT_EQ(r.signal, SIGKILL);
}

TEST(ProcessRun, StopFlagEndsTheRun) {
    std::atomic<bool> stop{false};
    proc::RunOptions o;
    // run() gets the address, so the flag has to outlive the call; it is atomic because another
    // thread sets it meanwhile.
    o.stop = &stop;
    std::thread setter([&] {
        std::this_thread::sleep_for(milliseconds(150));
        stop = true;
    });
    auto r = sh("sleep 30", o);
    setter.join();
    EXPECT_TRUE(r.stopped);
    EXPECT_FALSE(r.timed_out);
    EXPECT_FALSE(r.exit_code.has_value());

    auto again = sh("sleep 30", o);  // already set: killed at once
    EXPECT_TRUE(again.stopped);
}

TEST(ProcessPid, AliveExeAndCmdline) {
    EXPECT_TRUE(proc::is_alive(proc::current_pid()));
    EXPECT_FALSE(proc::is_alive(kDeadPid));
    // For kill(), pid 0 means the caller's own process group, so a bare probe with it would
    // succeed.
    EXPECT_FALSE(proc::is_alive(0));
    EXPECT_EQ(proc::exe_path(proc::current_pid()).value(), stdfs::canonical("/proc/self/exe"));
    auto args = proc::cmdline(proc::current_pid()).value();
    ASSERT_FALSE(args.empty());
    EXPECT_FALSE(proc::exe_path(kDeadPid));
    EXPECT_FALSE(proc::cmdline(kDeadPid));
    EXPECT_TRUE(proc::terminate(kDeadPid, milliseconds(10)));
}

// A process that ends while its command line is read (the file opened, the process reaped
// before the last read) gives an error, never an exception. Its command line is long, so that
// the reads span the moment another thread ends it.
TEST(ProcessPid, CmdlineOfAProcessEndingWhileReadIsAnError) {
    std::vector<std::string> argv{"/bin/sh", "-c", "while :; do sleep 1; done", "sh"};
    // 32 arguments of 8192 bytes make 256 KiB; a single one stays below Linux's limit of 128 KiB
    // per argument.
    for (int i = 0; i < 32; ++i) argv.push_back(std::string(8192, static_cast<char>('a' + i % 26)));
    std::vector<char*> c_argv;
    // These pointers go into the strings of argv, which must not change until the last round.
    for (auto& a : argv) c_argv.push_back(a.data());
    c_argv.push_back(nullptr);
    int failed_reads = 0;
    std::string thrown;
    for (int round = 0; round < 40 && thrown.empty(); ++round) {
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            ::execv(c_argv[0], c_argv.data());
            ::_exit(127);
        }
        // Until its command line is the one it was started with.
        for (int i = 0; i < 500; ++i) {
            // Between fork and exec the child still shows the test program's own command line,
            // hence the comparison.
            auto args = proc::cmdline(pid);
            if (args && *args == argv) break;
            std::this_thread::sleep_for(milliseconds(2));
        }
        // Set after the first finished read, so the kill meets a reader that is already looping.
        // failed_reads and thrown need no lock: the main thread looks at them after join().
        std::atomic<bool> reading{false};
        std::thread reader([&] {
            for (;;) {
                try {
                    auto args = proc::cmdline(pid);
                    reading = true;
                    if (args) continue;  // whole, or cut short by the process's end
                    EXPECT_TRUE(args.error().message == "cannot read /proc/" + std::to_string(pid) + "/cmdline")
                        << args.error().chain();
                    ++failed_reads;
                } catch (const std::exception& e) {
                    thrown = e.what();
                    reading = true;
                }
                return;
            }
        });
        while (!reading) std::this_thread::yield();
        // Waits 0, 200, 400, 600 or 800 microseconds, so that the kill lands at different points
        // of a read.
        std::this_thread::sleep_for(microseconds(200 * (round % 5)));
        ::kill(pid, SIGKILL);
        // Reaping must come before the join: the reader loops until a read fails, and a zombie
        // still has its /proc entry.
        int status = 0;
        ::waitpid(pid, &status, 0);
        reader.join();
    }
    EXPECT_EQ(thrown, "");
    EXPECT_GT(failed_reads, 0);
}

TEST(ProcessDetached, OutlivesAndIsNotOurChild) {
    vorn::test::TempHome home;
    auto marker = home.path() / "pid";
    proc::DetachOptions o;
    o.cwd = home.path();
    o.env = {{"VORN_PROBE", "detached"}};
    // exec keeps the pid, so the one written by sh is that of the later sleep; the relative name
    // pid lands in o.cwd.
    auto pid = proc::spawn_detached({"sh", "-c", "echo $$ \"$VORN_PROBE\" $(pwd) > pid; exec sleep 30"}, o);
    ASSERT_TRUE(pid) << pid.error().chain();
    std::string content;
    // Waits for the line feed, as the file exists, empty, before echo has written to it.
    for (int i = 0; i < 300 && content.find('\n') == std::string::npos; ++i) {
        std::this_thread::sleep_for(milliseconds(10));
        content = vorn::core::fs::read_file(marker).value_or("");
    }
    EXPECT_EQ(content, std::to_string(*pid) + " detached " + home.path().string() + "\n");
    for (int i = 0; i < 300; ++i) {  // wait until sh has become sleep
        auto args = proc::cmdline(*pid);
        if (args && !args->empty() && args->front() == "sleep") break;
        std::this_thread::sleep_for(milliseconds(10));
    }
    EXPECT_TRUE(proc::is_alive(*pid));
    EXPECT_EQ(proc::cmdline(*pid).value(), (std::vector<std::string>{"sleep", "30"}));
    EXPECT_EQ(proc::exe_path(*pid).value().filename(), "sleep");
    EXPECT_EQ(stdfs::read_symlink("/proc/" + std::to_string(*pid) + "/fd/1"), "/dev/null");
    EXPECT_NE(::getsid(*pid), ::getsid(0));  // its own session
    int status;
    EXPECT_EQ(::waitpid(*pid, &status, WNOHANG), -1);  // not ours: nothing to reap
    EXPECT_TRUE(proc::terminate(*pid, milliseconds(2000)));
    EXPECT_FALSE(proc::is_alive(*pid));

    // The program would not be our child, yet a failed exec or change of folder still has to reach
    // the caller.
    auto bad = proc::spawn_detached({"/nonexistent/program"});
    EXPECT_FALSE(bad);
    auto bad_cwd = proc::spawn_detached({"true"}, {.cwd = "/nonexistent/folder", .env = {}});
    EXPECT_FALSE(bad_cwd);
}
