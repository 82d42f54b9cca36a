/*
 * Makes changes through the process overlay and looks for them in three places: a single lookup,
 * the merged map and the environment a real child prints. Changes given to one run lie on top of
 * the overlay, which in turn lies on top of the environment the program was started with. The
 * overlay is shared by the whole process, so the fixture clears it after a test.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "core/fs/files.hpp"
#include "core/process/env.hpp"
#include "core/process/pid.hpp"
#include "core/process/run.hpp"
#include "support/temp_home.hpp"

namespace fs = vorn::core::fs;
namespace proc = vorn::core::process;
using namespace std::chrono;

namespace {

// The environment a child of run() gets, as "NAME=value" lines.
std::string child_env(const proc::RunOptions& o = {}) {
    auto r = proc::run({"env"}, o);
    EXPECT_TRUE(r) << (r ? "" : r.error().chain());
    return r ? r->out.bytes() : std::string();
}

// Matches at line starts, so a name inside another variable's value on the same line is not
// counted. A count, rather than a search, shows when a name is handed over twice.
int count_lines_starting(const std::string& text, const std::string& prefix) {
    int n = 0;
    std::size_t pos = 0;
    while (pos < text.size()) {
        auto end = text.find('\n', pos);
        if (end == std::string::npos) end = text.size();
        if (text.compare(pos, prefix.size(), prefix) == 0) ++n;
        pos = end + 1;
    }
    return n;
}

class ProcessEnvOverlay : public vorn::test::TempHomeTest {
protected:
    // Goes into the real environment, below the overlay, to have something to hide and bring back.
    void SetUp() override { ::setenv("VORN_T_STARTED", "from-start", 1); }
    void TearDown() override {
        proc::test_hooks::clear_process_env_overlay();
        ::unsetenv("VORN_T_STARTED");
    }
};

}  // namespace

TEST_F(ProcessEnvOverlay, SetUnsetAndForgetReachProcessEnvAndChildren) {
    struct Step {
        const char* what;
        void (*apply)();
        std::optional<std::string> expected;
    };
    // The steps build on each other: forget must come after unset to show that the hidden
    // from-start returns, and the last one shows that an empty value is still a value.
    const Step steps[] = {
        {"started with", [] {}, "from-start"},
        {"set", [] { proc::set_process_env("VORN_T_STARTED", "it's $HOME"); }, "it's $HOME"},
        {"unset", [] { proc::unset_process_env("VORN_T_STARTED"); }, std::nullopt},
        {"forget", [] { proc::forget_process_env("VORN_T_STARTED"); }, "from-start"},
        {"set empty", [] { proc::set_process_env("VORN_T_STARTED", ""); }, ""},
    };
    for (const auto& s : steps) {
        s.apply();
        EXPECT_EQ(proc::process_env("VORN_T_STARTED"), s.expected) << s.what;
        const auto whole = proc::process_environment();
        const auto it = whole.find("VORN_T_STARTED");
        EXPECT_EQ(it == whole.end() ? std::nullopt : std::optional<std::string>(it->second), s.expected) << s.what;
        const std::string env = child_env();
        EXPECT_EQ(count_lines_starting(env, "VORN_T_STARTED="), s.expected ? 1 : 0) << s.what;
        if (s.expected) {
            EXPECT_NE(env.find("VORN_T_STARTED=" + *s.expected + "\n"), std::string::npos) << s.what;
        }
    }
    // A name only the overlay knows.
    proc::set_process_env("VORN_T_NEW", "n");
    EXPECT_EQ(proc::process_env("VORN_T_NEW"), "n");
    EXPECT_EQ(proc::process_environment().at("VORN_T_NEW"), "n");
    EXPECT_EQ(count_lines_starting(child_env(), "VORN_T_NEW=n"), 1);
    EXPECT_EQ(proc::process_env("VORN_T_NEVER_SET"), std::nullopt);
}

TEST_F(ProcessEnvOverlay, ARunsOwnChangesWinAndNoNameIsWrittenTwice) {
    proc::unset_process_env("VORN_T_STARTED");
    proc::set_process_env("VORN_T_OTHER", "overlay");
    proc::RunOptions o;
    // Both directions: the run sets what the overlay hides, and removes what the overlay sets.
    o.env = {{"VORN_T_STARTED", "run"}, {"VORN_T_OTHER", std::nullopt}};
    const std::string env = child_env(o);
    EXPECT_EQ(count_lines_starting(env, "VORN_T_STARTED="), 1);
    EXPECT_NE(env.find("VORN_T_STARTED=run\n"), std::string::npos);
    EXPECT_EQ(count_lines_starting(env, "VORN_T_OTHER="), 0);
}

TEST_F(ProcessEnvOverlay, DetachedChildrenGetTheOverlayAndPathLookupUsesIt) {
    proc::set_process_env("VORN_T_DETACHED", "yes");
    const auto out = home() / "out.txt";
    auto pid = proc::spawn_detached({"/bin/sh", "-c", "printf %s \"$VORN_T_DETACHED\" > '" + out.string() + "'"});
    ASSERT_TRUE(pid) << pid.error().chain();
    std::optional<std::string> text;
    // Polls for about 3 s. The file is read once the process is gone, so a half-written text is
    // not taken.
    for (int i = 0; i < 300; ++i) {
        if (!proc::is_alive(*pid)) {
            text = *fs::read_file_if_exists(out);
            if (text) break;
        }
        std::this_thread::sleep_for(milliseconds(10));
    }
    EXPECT_EQ(text, "yes");

    // A program found only through the overlay's PATH.
    const auto bin = home() / "bin";
    ASSERT_TRUE(fs::create_folders(bin));
    {
        std::ofstream f(bin / "vorn-t-prog");
        f << "#!/bin/sh\necho found\n";
    }
    std::filesystem::permissions(bin / "vorn-t-prog", std::filesystem::perms(0755));
    // Fails first, so the later success is due to the changed PATH.
    EXPECT_FALSE(proc::run({"vorn-t-prog"}));
    // The folder goes in front and the earlier list stays behind it, so other programs are still
    // found.
    proc::set_process_env("PATH", bin.string() + ":" + proc::process_env("PATH").value_or("/usr/bin:/bin"));
    auto r = proc::run({"vorn-t-prog"});
    ASSERT_TRUE(r) << r.error().chain();
    EXPECT_EQ(r->out.bytes(), "found\n");
}
