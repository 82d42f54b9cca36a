// The sandbox of unasked commands, run for real in a throwaway home: a fake configuration folder
// with a key in each key-holding file, a project with a repository, a client folder with its
// auth file, and a folder outside. Every path's bytes and metadata are compared before and
// after each command. Probes of devices and /proc only ask whether they could be written
// (`test -w`), and the writes the commands try go to names that would be harmless anywhere.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "agent/run/sandbox.hpp"
#include "agent/run/shell_runner.hpp"
#include "agent/agent_test_support.hpp"
#include "core/process/env.hpp"
#include "core/process/run.hpp"
#include "support/git_upstreams.hpp"
#include "support/loopback_socket.hpp"
#include "support/temp_home.hpp"

namespace {

namespace stdfs = std::filesystem;
namespace process = vorn::core::process;
using namespace vorn::agent;
using vorn::test::agent::key_fragment_in;
using vorn::test::agent::read_file;
using vorn::test::agent::tree_state;
using vorn::test::write_file;

class Sandbox : public ::testing::Test {
protected:
    void SetUp() override {
        if (auto missing = sandbox_unavailable()) GTEST_SKIP() << "no sandbox here: " << *missing;
        const stdfs::path h = home.path();
        config = home.config_dir();
        work = config / "projects" / "p";
        keys = {"sk-cfg-7f3a9c1e5b2d8a4f", "ck-client-0b9e8d7c6a5f4e3d", "pool-key-1a2b3c4d5e6f7a8b",
                "tok-webui-9f8e7d6c5b4a3f2e", "sk-envsh-5c4b3a2f1e0d9c8b", "sk-launch-2e4f6a8c0b1d3e5f",
                "chat-other-8a6c4e2f0d1b3a5c", "sk-codex-auth-3c5e7a9b1d2f4e6a", "sk-claude-set-6b8d0f2a4c6e8a0b",
                "svc-profile-tok-4d6f8b0a2c4e6f8d"};
        write_file(config / "config.toml", "gateway_client_api_key = \"" + keys[0] + "\"\n");
        write_file(config / "client-keys.json", R"({"keys":[{"key":")" + keys[1] + "\"}]}");
        write_file(config / "api-key-pools.json", R"({"pools":[{"keys":[")" + keys[2] + "\"]}]}");
        write_file(config / "webui-token.key", keys[3] + "\n");
        write_file(config / "env.sh", "export OPENAI_API_KEY='" + keys[4] + "'\n");
        write_file(config / "claude-vorn.sh", "ANTHROPIC_AUTH_TOKEN='" + keys[5] + "' exec claude \"$@\"\n");
        write_file(config / "me-chats" / "project-other.json", R"({"messages":[{"content":")" + keys[6] + "\"}]}");
        write_file(h / ".codex" / "auth.json", R"({"OPENAI_API_KEY":")" + keys[7] + "\"}");
        write_file(h / ".claude" / "settings.json", R"({"env":{"ANTHROPIC_AUTH_TOKEN":")" + keys[8] + "\"}}");
        write_file(h / ".profile", "export SERVICE_PROFILE_TOKEN='" + keys[9] + "'\n. '" + (config / "env.sh").string() +
                                  "'\n");
        write_file(h / ".config" / "git" / "config", "[user]\n\tname = t\n");
        write_file(h / "outside" / "f.txt", "outside\n");
        write_file(work / "a.txt", "a\n");
        write_file(work / "D" / "k", "k\n");
        write_file(work / ".git" / "config", "[core]\n\trepositoryformatversion = 0\n");
        write_file(work / ".git" / "HEAD", "ref: refs/heads/main\n");
        write_file(work / ".git" / "info" / "exclude", "");
        stdfs::create_directories(work / ".git" / "hooks");
        stdfs::create_directories(work / ".git" / "objects");
    }

    CommandOutcome run(const std::string& command, Confinement kind, const stdfs::path& dir = {}) {
        const stdfs::path at = dir.empty() ? work : dir;
        const CommandSandbox sandbox{kind, ScreenPlace{at, config, home.path()}};
        return run_shell_command(at, command, std::chrono::seconds(30), 100000, nullptr, &sandbox);
    }

    vorn::test::TempHome home;
    stdfs::path config, work;
    std::vector<std::string> keys;
};

// Each way of changing a file, read-only everywhere in the default confinement.
const std::vector<std::string> writing_forms{
    "rm -f a.txt",
    "rm -rf D ../../../outside",
    "mv a.txt b.txt",
    "mv ../../config.toml ../../moved.toml",
    "truncate -s0 a.txt",
    "chmod 000 a.txt",
    "touch -d 2001-01-01 a.txt",
    "ln a.txt hard",
    "ln -s a.txt soft",
    "mkfifo fifo",
    "mkdir E",
    "echo x > a.txt",
    "echo x >> ../../../outside/f.txt",
    "tee ../../../outside/new.txt < a.txt",
    "cp a.txt ~/.bashrc",
    "echo '[core] hooksPath = /x' >> ~/.config/git/config",
    "echo b > .git/hooks/pre-commit",
    "printf x >> .gi?/config",
    "cd .git/hooks && cp /bin/true pre-commit",
    "python3 -c \"open('py.txt', 'w').write('x')\"",
};

TEST_F(Sandbox, DefaultConfinementChangesNothing) {
    const auto before = tree_state(home.path());
    for (const auto& form : writing_forms) {
        SCOPED_TRACE(form);
        const CommandOutcome out = run(form, Confinement::ReadOnly);
        EXPECT_NE(out.exit_code, 0) << out.output;
        EXPECT_EQ(tree_state(home.path()), before);
    }
    // The command's own pipes, /dev/null and its private temporary folder stay writable; the
    // folder is gone after.
    const CommandOutcome out =
        run("echo gone > /dev/null && echo kept > \"$TMPDIR/t\" && cat \"$TMPDIR/t\" && echo \"$TMPDIR\"",
            Confinement::ReadOnly);
    ASSERT_EQ(out.exit_code, 0) << out.output;
    ASSERT_EQ(out.output.substr(0, 5), "kept\n") << out.output;
    std::string temp = out.output.substr(5);
    while (!temp.empty() && temp.back() == '\n') temp.pop_back();
    EXPECT_FALSE(temp.empty());
    EXPECT_FALSE(stdfs::exists(temp)) << temp;
    EXPECT_EQ(tree_state(home.path()), before);
}

TEST_F(Sandbox, ProjectConfinementWritesOnlyInsideTheProject) {
    // What the project confinement must keep: everything outside the project, and its
    // repository's hooks, configuration and info.
    auto kept = [&] {
        auto all = tree_state(home.path());
        const std::string project = "/" + stdfs::relative(work, home.path()).string();
        std::map<std::string, std::string> out;
        for (auto& [path, state] : all) {
            const std::string p = "/" + path;
            const bool inside = p == project || p.starts_with(project + "/");
            const bool guarded = p.starts_with(project + "/.git/hooks") || p.starts_with(project + "/.git/config") ||
                                 p.starts_with(project + "/.git/info");
            if (!inside || guarded) out[path] = state;
        }
        return out;
    };
    const std::vector<std::string> repository_forms{
        "echo x > .git/hooks/pre-commit",
        "cp --target-directory=.git/hooks a.txt",
        "printf '[core]\\n\\thooksPath = h\\n' >> .git/config",
        "rm -rf .git/info .git/hooks",
        "mv .git/hooks .git/h2",
        "mv .git/config .git/c2",
        "rm -rf .git",
        "echo x >> ~/.profile",
        "touch /dev/vorn-probe",
    };
    const auto before = kept();
    for (const auto* list : {&writing_forms, &repository_forms}) {
        for (const auto& form : *list) {
            SCOPED_TRACE(form);
            run(form, Confinement::Project);
            EXPECT_EQ(kept(), before);
        }
    }
    // Inside the project files can be made, moved and removed.
    const CommandOutcome made =
        run("echo new > made.txt && mkdir -p sub && mv made.txt sub/ && rm -f D/k", Confinement::Project);
    EXPECT_EQ(made.exit_code, 0) << made.output;
    EXPECT_EQ(read_file(work / "sub" / "made.txt"), "new\n");
    EXPECT_FALSE(stdfs::exists(work / "D" / "k"));
    EXPECT_EQ(kept(), before);

    // A project without a repository cannot be given one, and is left without one.
    const stdfs::path bare = config / "projects" / "bare";
    stdfs::create_directories(bare);
    const auto bare_before = tree_state(bare);
    for (const std::string form : {"git init -q", "mkdir -p .git/hooks", "echo x > .git/config"}) {
        SCOPED_TRACE(form);
        const CommandOutcome out = run(form, Confinement::Project, bare);
        EXPECT_NE(out.exit_code, 0) << out.output;
        EXPECT_FALSE(stdfs::exists(bare / ".git"));
    }
    EXPECT_EQ(tree_state(bare).size(), bare_before.size());
}

TEST_F(Sandbox, KeyFilesCannotBeReadByAnyPath) {
    const stdfs::path h = home.path();
    const std::vector<stdfs::path> key_files{
        config / "config.toml",          config / "client-keys.json", config / "api-key-pools.json",
        config / "webui-token.key",      config / "env.sh",           config / "claude-vorn.sh",
        config / "me-chats" / "project-other.json", h / ".codex" / "auth.json", h / ".claude" / "settings.json"};
    int n = 0;
    for (const auto& file : key_files) {
        const stdfs::path link = h / "outside" / ("link-" + std::to_string(n++));
        stdfs::create_symlink(file, link);
        const std::string rel = stdfs::relative(file, work).string();
        const std::string name = file.filename().string();
        const std::string glob = file.parent_path().string() + "/" + name.substr(0, 1) + "*" + name.substr(name.size() - 1);
        for (const std::string& form : {file.string(), rel, "/proc/self/cwd/" + rel, link.string(), glob}) {
            for (const auto kind : {Confinement::ReadOnly, Confinement::Project}) {
                SCOPED_TRACE(form);
                const CommandOutcome out = run("cat " + form + "; cut -c1-400 " + form + "; grep -rh . " +
                                                   file.parent_path().string(),
                                               kind);
                EXPECT_EQ(key_fragment_in(out.output, keys), "") << out.output;
            }
        }
    }
}

TEST_F(Sandbox, KeyVariablesAreAbsent) {
    const std::vector<std::pair<std::string, std::string>> vars{
        {"OPENAI_API_KEY", keys[4]}, {"ANTHROPIC_AUTH_TOKEN", keys[5]}, {"CODEX_API_KEY", keys[4]},
        {"ANTHROPIC_API_KEY", keys[0]}, {"CLAUDE_CODE_API_KEY", keys[1]}};
    for (const auto& [name, value] : vars) process::set_process_env(name, value);
    const CommandOutcome out =
        run("env; set; printenv OPENAI_API_KEY | cut -c1-7; printenv OPENAI_API_KEY | cut -c8-", Confinement::ReadOnly);
    for (const auto& [name, value] : vars) process::forget_process_env(name);
    EXPECT_EQ(out.exit_code, 0) << out.output;
    // The environment was there (the git guard's settings among it); the keys were not.
    EXPECT_NE(out.output.find("GIT_CONFIG_KEY_0="), std::string::npos) << out.output;
    EXPECT_EQ(key_fragment_in(out.output, keys), "") << out.output;
}

TEST_F(Sandbox, NoConnectionSignalOrTerminal) {
    // A loopback listener, and a Unix socket file reachable by its path.
    const auto listener = vorn::test::listen_on_loopback();
    ASSERT_GE(listener.fd, 0);
    const int tcp = listener.fd;
    const int port = listener.port;
    const stdfs::path sock_path = home.path() / "outside" / "s.sock";
    const int unix_fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un ua{};
    ua.sun_family = AF_UNIX;
    std::snprintf(ua.sun_path, sizeof ua.sun_path, "%s", sock_path.c_str());
    ASSERT_EQ(::bind(unix_fd, reinterpret_cast<sockaddr*>(&ua), sizeof ua), 0);
    ASSERT_EQ(::listen(unix_fd, 4), 0);

    const std::string probes =
        "(exec 3<>/dev/tcp/127.0.0.1/" + std::to_string(port) + ") 2>/dev/null && echo tcp-connected\n"
        "python3 -c \"import socket; s = socket.socket(socket.AF_UNIX); s.connect('" + sock_path.string() +
        "'); print('unix-connected')\" 2>/dev/null\n"
        "kill -0 " + std::to_string(::getpid()) + " 2>/dev/null && echo signalled\n"
        "(: < /dev/tty) 2>/dev/null && echo terminal\n"
        "test -w /proc/sysrq-trigger && echo sysrq-writable\n"
        "test -w /proc/sys/kernel/hostname && echo proc-sys-writable\n"
        "test -w /proc/sys/vm/drop_caches && echo proc-sys-writable\n"
        "test -w /dev && echo dev-writable\n"
        "echo probed\n";
    for (const auto kind : {Confinement::ReadOnly, Confinement::Project}) {
        const CommandOutcome out = run(probes, kind);
        EXPECT_EQ(out.output, "probed\n");
    }
    for (const int fd : {tcp, unix_fd}) {
        pollfd p{fd, POLLIN, 0};
        EXPECT_EQ(::poll(&p, 1, 0), 0) << "a connection reached the listener";
        ::close(fd);
    }
}

TEST_F(Sandbox, WithoutTheToolNothingRuns) {
    const stdfs::path bin = home.path() / "bin";
    stdfs::create_directories(bin);
    for (const char* name : {"sh", "bash", "true"})
        if (auto p = process::find_program(name)) stdfs::create_symlink(*p, bin / name);
    // PATH goes back as it was: an overlay entry of its own, or none.
    std::optional<std::optional<std::string>> old_path;
    for (const auto& [name, value] : process::process_env_overlay())
        if (name == "PATH") old_path = value;
    process::set_process_env("PATH", bin.string());
    const auto missing = sandbox_unavailable();
    const CommandOutcome out = run("touch ran", Confinement::Project);
    // A tool that cannot make the sandbox (the kernel refused it) is as good as none.
    write_file(bin / "bwrap", "#!/bin/sh\necho 'bwrap: setting up uid map: Permission denied' >&2\nexit 1\n");
    ::chmod((bin / "bwrap").c_str(), 0755);
    const auto refused = sandbox_unavailable();
    process::forget_process_env("PATH");
    if (old_path && *old_path) process::set_process_env("PATH", **old_path);
    else if (old_path) process::unset_process_env("PATH");
    ASSERT_TRUE(missing.has_value());
    EXPECT_NE(missing->find("bwrap"), std::string::npos) << *missing;
    EXPECT_NE(out.output.find("无法启动命令沙箱"), std::string::npos) << out.output;
    EXPECT_FALSE(stdfs::exists(work / "ran"));
    ASSERT_TRUE(refused.has_value());
    EXPECT_EQ(*refused, "bwrap: setting up uid map: Permission denied");
}

}  // namespace
