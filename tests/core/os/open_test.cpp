#include "core/os/open.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "core/fs/files.hpp"
#include "core/process/env.hpp"
#include "core/process/run.hpp"
#include "core/os/launchers.hpp"
#include "support/temp_home.hpp"

namespace fs = vorn::core::fs;
namespace proc = vorn::core::process;
namespace sys = vorn::core::os;
namespace stdfs = std::filesystem;
using namespace std::chrono;

namespace {

// Programs that record how they were started: "<record>/<name>" holds the working folder and
// then each argument, one per line; "<record>/<name>.env" the environment they got.
constexpr const char* kRecorder =
    "#!/bin/sh\n"
    "PATH=/usr/bin:/bin\n"
    "out=\"$VORN_T_RECORD/$(basename \"$0\")\"\n"
    "env > \"$out.env\"\n"
    "{ pwd; for a in \"$@\"; do printf '%s\\n' \"$a\"; done; } > \"$out.tmp\" && mv \"$out.tmp\" \"$out\"\n";

class RecordingTest : public vorn::test::TempHomeTest {
protected:
    void SetUp() override {
        stdfs::create_directories(bin());
        stdfs::create_directories(record());
        proc::set_process_env("VORN_T_RECORD", record().string());
        proc::set_process_env("PATH", bin().string() + ":/usr/bin:/bin");
    }
    void TearDown() override { proc::test_hooks::clear_process_env_overlay(); }

    stdfs::path bin() const { return home() / "bin"; }
    stdfs::path record() const { return home() / "record"; }

    void install(const std::string& name) {
        std::ofstream(bin() / name) << kRecorder;
        stdfs::permissions(bin() / name, stdfs::perms(0755));
    }
    // The lines a detached recording program wrote (waits for it).
    std::vector<std::string> recorded(const std::string& name) {
        const auto file = record() / name;
        for (int i = 0; i < 500 && !stdfs::exists(file); ++i) std::this_thread::sleep_for(milliseconds(10));
        std::vector<std::string> lines;
        std::ifstream in(file);
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }
};

}  // namespace

TEST_F(RecordingTest, EditorCommandsAreSplitAtWhiteSpaceWithTheAbsolutePathLast) {
    install("code");
    const stdfs::path target = home() / "a b";
    const std::string cwd = stdfs::current_path().string();
    struct Case {
        std::string command;
        std::vector<std::string> args;
    };
    const Case cases[] = {
        {"code -n", {"-n", target.string()}},
        {"  code\t -n   --wait  ", {"-n", "--wait", target.string()}},
        {"code\u3000--reuse", {"--reuse", target.string()}},  // ideographic space
        {"code", {target.string()}},
    };
    for (const auto& c : cases) {
        stdfs::remove(record() / "code");
        ASSERT_TRUE(sys::open_with_editor(c.command, target)) << c.command;
        auto lines = recorded("code");
        ASSERT_FALSE(lines.empty()) << c.command;
        EXPECT_EQ(lines[0], cwd);
        EXPECT_EQ(std::vector<std::string>(lines.begin() + 1, lines.end()), c.args) << c.command;
    }
}

TEST_F(RecordingTest, ABlankEditorOpensTheAbsolutePathWithXdgOpen) {
    install("xdg-open");
    ASSERT_TRUE(sys::open_with_editor(" \t ", "-x"));
    auto lines = recorded("xdg-open");
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[1], (stdfs::current_path() / "-x").string());
}

TEST_F(RecordingTest, OpenInExplorerPassesWebAddressesAsTheyAreAndPathsAbsolute) {
    install("xdg-open");
    struct Case {
        std::string target, arg;
    };
    const Case cases[] = {
        {"https://example.invalid/a?b=1&c=$x", "https://example.invalid/a?b=1&c=$x"},
        {"HTTP://example.invalid", "HTTP://example.invalid"},
        {(home() / "folder").string(), (home() / "folder").string()},
        {"rel/dir", (stdfs::current_path() / "rel/dir").string()},
        {"ftp://x", (stdfs::current_path() / "ftp://x").string()},
    };
    for (const auto& c : cases) {
        stdfs::remove(record() / "xdg-open");
        ASSERT_TRUE(sys::open_in_explorer(c.target)) << c.target;
        auto lines = recorded("xdg-open");
        ASSERT_EQ(lines.size(), 2u) << c.target;
        EXPECT_EQ(lines[1], c.arg);
    }
}

TEST_F(RecordingTest, MissingProgramsAreReported) {
    auto editor = sys::open_with_editor("vorn-t-no-such-editor -n", home());
    ASSERT_FALSE(editor);
    EXPECT_EQ(editor.error().message, "无法启动编辑器");
    EXPECT_FALSE(editor.error().causes.empty());
    // No xdg-open in this PATH.
    proc::set_process_env("PATH", bin().string());
    EXPECT_FALSE(sys::open_in_explorer(home()));
    EXPECT_FALSE(sys::start_in_new_console("/bin/true", home()));
}

TEST_F(RecordingTest, ANewConsoleRunsTheProgramInItsFolder) {
    install("x-terminal-emulator");
    const stdfs::path work = home() / "work dir";
    stdfs::create_directories(work);
    const stdfs::path program = home() / "scripts" / "claude-vorn.sh";
    ASSERT_TRUE(sys::start_in_new_console(program, work));
    EXPECT_EQ(recorded("x-terminal-emulator"), (std::vector<std::string>{work.string(), "-e", program.string()}));
}

TEST_F(RecordingTest, LaunchScriptsExportTheValuesUnsetTheKeyPairAndPassTheArguments) {
    install("claude");
    install("codex");
    const stdfs::path dir = home() / "launch";
    stdfs::create_directories(dir);
    // An older script with another mode is replaced and made owner-only.
    std::ofstream(dir / "codex-vorn.sh") << "old";
    stdfs::permissions(dir / "codex-vorn.sh", stdfs::perms(0644));
    const std::string token = "tok'en $HOME `x`";
    ASSERT_TRUE(sys::write_client_launchers(dir, "http://127.0.0.1:18080", token));

    EXPECT_EQ(*fs::read_file(dir / "claude-vorn.sh"),
              "#!/bin/sh\n"
              "export ANTHROPIC_BASE_URL='http://127.0.0.1:18080'\n"
              "export ANTHROPIC_AUTH_TOKEN='tok'\\''en $HOME `x`'\n"
              "unset ANTHROPIC_API_KEY CLAUDE_CODE_API_KEY\n"
              "exec claude \"$@\"\n");
    EXPECT_EQ(*fs::read_file(dir / "codex-vorn.sh"),
              "#!/bin/sh\n"
              "export OPENAI_BASE_URL='http://127.0.0.1:18080/v1'\n"
              "export OPENAI_API_BASE='http://127.0.0.1:18080/v1'\n"
              "export OPENAI_API_KEY='tok'\\''en $HOME `x`'\n"
              "exec codex \"$@\"\n");
    for (const char* f : {"claude-vorn.sh", "codex-vorn.sh"}) EXPECT_EQ(*fs::file_mode(dir / f), 0700u) << f;

    proc::RunOptions o;
    o.env = {{"ANTHROPIC_API_KEY", "sk-user"}, {"CLAUDE_CODE_API_KEY", "sk-user2"}};
    auto r = proc::run({(dir / "claude-vorn.sh").string(), "a b", "--c"}, o);
    ASSERT_TRUE(r) << r.error().chain();
    EXPECT_EQ(r->exit_code, 0);
    auto claude = recorded("claude");
    EXPECT_EQ(std::vector<std::string>(claude.begin() + 1, claude.end()), (std::vector<std::string>{"a b", "--c"}));
    const std::string env = *fs::read_file(record() / "claude.env");
    EXPECT_NE(env.find("\nANTHROPIC_BASE_URL=http://127.0.0.1:18080\n"), std::string::npos);
    EXPECT_NE(env.find("\nANTHROPIC_AUTH_TOKEN=" + token + "\n"), std::string::npos);
    EXPECT_EQ(env.find("ANTHROPIC_API_KEY="), std::string::npos);
    EXPECT_EQ(env.find("CLAUDE_CODE_API_KEY="), std::string::npos);

    auto rc = proc::run({(dir / "codex-vorn.sh").string(), "exec", "--skip-git-repo-check"});
    ASSERT_TRUE(rc);
    auto codex = recorded("codex");
    EXPECT_EQ(std::vector<std::string>(codex.begin() + 1, codex.end()),
              (std::vector<std::string>{"exec", "--skip-git-repo-check"}));
    const std::string cenv = *fs::read_file(record() / "codex.env");
    for (const char* line : {"\nOPENAI_BASE_URL=http://127.0.0.1:18080/v1\n", "\nOPENAI_API_BASE=http://127.0.0.1:18080/v1\n"})
        EXPECT_NE(cenv.find(line), std::string::npos) << line;
    EXPECT_NE(cenv.find("\nOPENAI_API_KEY=" + token + "\n"), std::string::npos);
}

TEST_F(RecordingTest, AMissingFolderGetsNeitherScriptAndAFailedFirstStopsTheSecond) {
    const stdfs::path dir = home() / "missing";
    auto r = sys::write_client_launchers(dir, "http://127.0.0.1:1", "k");
    ASSERT_FALSE(r);
    EXPECT_FALSE(r.error().causes.empty());
    EXPECT_FALSE(stdfs::exists(dir));

    // The first script failing stops before the second.
    const stdfs::path blocked = home() / "blocked";
    stdfs::create_directories(blocked / "claude-vorn.sh");
    EXPECT_FALSE(sys::write_client_launchers(blocked, "http://127.0.0.1:1", "k"));
    EXPECT_FALSE(stdfs::exists(blocked / "codex-vorn.sh"));
}
