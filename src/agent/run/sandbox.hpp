#pragma once
// The sandbox of the agent's commands that run without the user's go-ahead. The screen decides
// whether to ask; what such a command can do is decided by the kernel, through bubblewrap:
//
// - the whole file system is mounted read-only; a private temporary folder made for the
//   command (its TMPDIR, removed after it) is the one writable place, and in the project
//   confinement the working folder too, except its repository's hooks, configuration and info
//   (and, without a repository, a new one cannot be made there);
// - every key-holding file is covered by an empty file or folder at its real place, so no path
//   reaches it (links, "..", /proc/self/cwd and patterns all end at the covered inode): the
//   configuration folder's key files, env.sh, the launch scripts, the agent's chat stores, and
//   the folders whose files the takeover writes keys into (~/.codex, ~/.claude, …);
// - no capabilities, new user, PID, network, IPC and UTS namespaces (no connection leaves it,
//   loopback included, and no process outside it can be signalled), a new session (no input
//   can be pushed into a terminal), a minimal read-only /dev and a /proc of its own; a seccomp
//   filter refuses Unix sockets (a socket file reached by its path) and io_uring;
// - the environment holds none of the takeover's key variables.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/run/secret_paths.hpp"
#include "core/result.hpp"

namespace vorn::agent {

enum class Confinement {
    ReadOnly,  // nothing is writable but the private temporary folder
    Project,   // the working folder is writable too (.git/hooks, .git/config, .git/info excepted)
};

struct CommandSandbox {
    Confinement confinement = Confinement::ReadOnly;
    ScreenPlace place;  // the command runs in place.work_dir
};

// Why no sandbox can be made here (the tool is not on PATH, or it cannot start one), in the
// system's words; nothing when one can. Starts one trial sandbox.
std::optional<std::string> sandbox_unavailable();

// The sentence that tells the user why every command waits for the go-ahead.
std::string sandbox_missing_note(bool chinese, std::string_view reason);

// True for a variable the takeover gives a key, or one whose name says it holds a secret (KEY,
// TOKEN, SECRET, PASSWORD, CREDENTIAL, AUTH in any case).
bool is_key_variable(std::string_view name);

// The existing files and folders covered for a command at `place` (resolved, none inside
// another).
std::vector<std::filesystem::path> hidden_paths(const ScreenPlace& place);

// One sandbox made ready for a command: the program and arguments that start the command line
// inside it, the descriptors and environment changes the start needs. What it made on the disk
// (the temporary folder, mount points it had to create) is removed when it goes.
class PreparedSandbox {
public:
    PreparedSandbox() = default;
    PreparedSandbox(PreparedSandbox&& other) noexcept;
    PreparedSandbox& operator=(PreparedSandbox&& other) noexcept;
    PreparedSandbox(const PreparedSandbox&) = delete;
    PreparedSandbox& operator=(const PreparedSandbox&) = delete;
    ~PreparedSandbox();

    // bwrap and its arguments, ending in "--": the command's argv follows.
    const std::vector<std::string>& argv() const { return argv_; }
    // (our descriptor, its number in bwrap).
    std::vector<std::pair<int, int>> pass_fds() const;
    // Our environment's key variables removed, TMPDIR set to the private folder.
    const std::vector<std::pair<std::string, std::optional<std::string>>>& env() const { return env_; }
    // Shell text for the start of a bash command line: drops the key variables a startup file
    // may have set.
    static std::string_view bash_prelude();

private:
    friend core::Result<PreparedSandbox> prepare_sandbox(const CommandSandbox& sandbox);
    void release();

    std::vector<std::string> argv_;
    std::vector<std::pair<std::string, std::optional<std::string>>> env_;
    int filter_fd_ = -1;
    std::filesystem::path temp_dir_;
    std::vector<std::filesystem::path> made_points_;  // empty folders bwrap created, removed after
};

core::Result<PreparedSandbox> prepare_sandbox(const CommandSandbox& sandbox);

}  // namespace vorn::agent
