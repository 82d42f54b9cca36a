#pragma once
// Running programs: an argv (never through a shell unless run_shell is asked for), with a time
// limit, in its own process group, both outputs drained together and kept within bounds.
// Blocking: call from a worker thread, never from an I/O thread.

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.hpp"

namespace vorn::core::process {

// How much of one output stream is kept: the first `head_bytes` and the last `tail_bytes`.
struct CaptureLimits {
    std::size_t head_bytes = 1 << 20;
    std::size_t tail_bytes = 1 << 20;
};

struct Captured {
    std::string head;             // the first bytes of the stream
    std::string tail;             // the last bytes after the head (they never overlap)
    std::uint64_t total = 0;      // every byte the stream carried
    std::uint64_t line_feeds = 0; // every "\n" the stream carried

    // Nothing was dropped between head and tail.
    bool complete() const { return total == head.size() + tail.size(); }
    // head + tail (the whole stream when complete()).
    std::string bytes() const { return head + tail; }
};

struct RunOptions {
    std::optional<std::filesystem::path> cwd;
    // Environment changes on top of ours: a value sets the variable, nullopt removes it.
    std::vector<std::pair<std::string, std::optional<std::string>>> env;
    // Bytes for standard input; without them standard input is /dev/null.
    std::optional<std::string> stdin_bytes;
    // Past this the whole process group is killed.
    std::optional<std::chrono::milliseconds> timeout;
    // When set and true, the run is ended as at a time-out (checked every 50 ms).
    const std::atomic<bool>* stop = nullptr;
    // Absent: SIGKILL at once. Present: SIGTERM, this long to end, then SIGKILL.
    std::optional<std::chrono::milliseconds> term_grace;
    // After the kill, how long to wait for the pipes to close (a grandchild that left the
    // group may hold them open).
    std::chrono::milliseconds pipe_grace = std::chrono::seconds(2);
    CaptureLimits limits;
    // Starts the program in a session of its own (which is also its own process group), so it
    // has no controlling terminal: a program that asks the terminal for input fails at once.
    bool new_session = false;
    // Descriptors of ours the program receives: (our descriptor, its number in the program).
    // Nothing else of ours is open in it.
    std::vector<std::pair<int, int>> pass_fds;
};

struct RunResult {
    std::optional<int> exit_code;  // the program exited by itself with this status
    std::optional<int> signal;     // the program was ended by this signal
    bool timed_out = false;        // the time limit ran out and the group was killed
    bool stopped = false;          // the stop flag ended the run and the group was killed
    bool output_complete = true;   // both pipes reached their end (false: grace ran out)
    Captured out;
    Captured err;
};

// Starts argv[0] (looked up in PATH when it holds no "/") with argv. A failure to start is the
// error "failed to start {program}" with the system's text as cause; everything after the
// start is reported in the result. The child is always reaped.
Result<RunResult> run(const std::vector<std::string>& argv, const RunOptions& options = {});

// Ends every program that run() is waiting for in this process (SIGKILL to its process group)
// and makes later run() calls fail at once ("failed to start {program}"): for a process that is
// itself ending, so that no child outlives it. Async-signal-safe.
void end_running_programs() noexcept;
// end_running_programs() was called.
bool ending_programs() noexcept;

// Runs a shell command line: bash (login shell with -lc when `login`, else -c), or /bin/sh -c
// when there is no bash. Only for commands that are meant for a shell.
Result<RunResult> run_shell(std::string_view command, const RunOptions& options = {}, bool login = false);

struct DetachOptions {
    std::optional<std::filesystem::path> cwd;
    std::vector<std::pair<std::string, std::optional<std::string>>> env;
};

// Starts a program that outlives us: its own session (setsid), standard streams on /dev/null,
// not our child (nothing to reap). Returns its process id.
Result<pid_t> spawn_detached(const std::vector<std::string>& argv, const DetachOptions& options = {});

// The first executable `name` in PATH (or `name` itself when it holds a "/" and is executable).
std::optional<std::filesystem::path> find_program(std::string_view name);
// The first executable regular file `name` in the folders of a PATH text (an empty folder is ".").
std::optional<std::filesystem::path> find_program_in(std::string_view name, std::string_view path_list);

// The folders of our PATH in order: split at ":", empty entries skipped; none when PATH is
// unset.
std::vector<std::filesystem::path> path_folders();

// A regular file (links followed) that this process may execute, whatever its name.
bool is_executable_file(const std::filesystem::path& p);

// The first folder of `path_folders` holding `name` as an executable file
// (`is_executable_file`). Nothing for an empty name or one holding a "/".
std::optional<std::filesystem::path> find_in_path(std::string_view name);

// True when the file name is exactly the program's name (same bytes, case significant).
bool is_program_file(std::string_view file_name, std::string_view program);

}  // namespace vorn::core::process
