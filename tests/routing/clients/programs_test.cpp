// Finding a client's program: candidates by stem, then PATH, in a temporary home.

#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <optional>
#include <string>

#include "core/fs/files.hpp"
#include "core/process/run.hpp"
#include "core/os/config_paths.hpp"
#include "support/temp_home.hpp"
#include "routing/clients/programs.hpp"

namespace routing = vorn::routing;
namespace fs = std::filesystem;
using Paths = std::vector<fs::path>;

namespace {

class ProgramLookup : public vorn::test::TempHomeTest {
protected:
    void SetUp() override {
        if (const char* p = ::getenv("PATH")) old_path_ = p;
        old_cwd_ = fs::current_path();
        a_ = home() / "a";
        b_ = home() / "b";
        fs::create_directories(a_);
        fs::create_directories(b_);
        ::setenv("PATH", (a_.string() + ":" + b_.string()).c_str(), 1);
    }
    void TearDown() override {
        fs::current_path(old_cwd_);
        if (old_path_) ::setenv("PATH", old_path_->c_str(), 1);
        else ::unsetenv("PATH");
    }
    static fs::path put(const fs::path& p, bool executable) {
        fs::create_directories(p.parent_path());
        std::ofstream(p) << "#!/bin/sh\n";
        ::chmod(p.c_str(), executable ? 0755 : 0644);
        return p;
    }

    fs::path a_, b_;

private:
    std::optional<std::string> old_path_;
    fs::path old_cwd_;
};

}  // namespace

TEST_F(ProgramLookup, CandidatesThenPath) {
    const fs::path in_b = put(b_ / "codex", true);
    const fs::path candidate = put(home() / "tools" / "codex", true);
    const fs::path old = put(home() / "tools" / "codex.old.sh", true);

    EXPECT_EQ(routing::find_executable("Codex", {candidate}), candidate);
    EXPECT_EQ(routing::find_executable("codex", {old}), in_b);  // stem "codex.old"
    EXPECT_EQ(routing::find_executable("codex", {}), in_b);
    EXPECT_EQ(routing::find_executable("codex.old", {old}), old);

    // The first PATH folder wins; a file without the execute bit and a folder never count.
    put(a_ / "codex", false);
    EXPECT_EQ(vorn::core::process::find_in_path("codex"), in_b);
    fs::remove(a_ / "codex");
    fs::create_directories(a_ / "codex");
    EXPECT_EQ(vorn::core::process::find_in_path("codex"), in_b);
    EXPECT_EQ(routing::find_executable("codex", {a_ / "codex", put(home() / "x" / "codex", false)}), in_b);

    // A program in the current folder is not reached through an empty PATH entry.
    const fs::path here = home() / "here";
    put(here / "tool", true);
    fs::current_path(here);
    ::setenv("PATH", (":" + a_.string() + "::").c_str(), 1);
    EXPECT_EQ(vorn::core::process::find_in_path("tool"), std::nullopt);
    EXPECT_EQ(routing::find_executable("tool", {}), std::nullopt);
    EXPECT_EQ(vorn::core::process::find_in_path("./tool"), std::nullopt);

    ::unsetenv("PATH");
    EXPECT_EQ(vorn::core::process::find_in_path("codex"), std::nullopt);
    EXPECT_EQ(routing::find_executable("codex", {}), std::nullopt);
    EXPECT_EQ(routing::find_executable("codex", {candidate}), candidate);
}

TEST_F(ProgramLookup, ExecutableFiles) {
    const fs::path script = put(home() / "s" / "My Tool", true);
    EXPECT_TRUE(vorn::core::fs::is_executable_file(script));
    EXPECT_FALSE(vorn::core::fs::is_executable_file(put(home() / "s" / "plain", false)));
    EXPECT_FALSE(vorn::core::fs::is_executable_file(home() / "s"));
    EXPECT_FALSE(vorn::core::fs::is_executable_file(home() / "s" / "missing"));
    fs::create_symlink(script, home() / "s" / "link");
    EXPECT_TRUE(vorn::core::fs::is_executable_file(home() / "s" / "link"));

    EXPECT_TRUE(vorn::core::process::is_program_file("vorn", "vorn"));
    EXPECT_FALSE(vorn::core::process::is_program_file("VORN", "vorn"));
    EXPECT_FALSE(vorn::core::process::is_program_file("vorn.exe", "vorn"));
}

TEST_F(ProgramLookup, CandidatesAndLauncherNames) {
    EXPECT_EQ(routing::client_program_candidates("codex"),
              (Paths{home() / ".npm-global/bin/codex", home() / ".local/bin/codex"}));
    {
        vorn::core::os::ScopedHomeResolver none([] { return std::optional<fs::path>(); });
        EXPECT_TRUE(routing::client_program_candidates("codex").empty());
    }

    EXPECT_EQ(routing::launcher_script_name("  Claude-Code "), "claude-code-vorn.sh");
    EXPECT_EQ(routing::launcher_script_name("Émile"), "Émile-vorn.sh");
    EXPECT_EQ(*routing::launcher_script_path("/s", "Codex"), fs::path("/s/codex-vorn.sh"));
    for (const char* bad : {"../x", "Émile", "a b", "", "a/b"}) {
        auto p = routing::launcher_script_path("/s", bad);
        ASSERT_FALSE(p) << bad;
        EXPECT_TRUE(p.error().message.starts_with("启动脚本不存在：/s/")) << p.error().message;
    }
}
