#pragma once
// Facts about processes by their id, and stopping them.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/result.hpp"

namespace vorn::core::process {

pid_t current_pid();

// True when a process with this id exists and is not a zombie (a signal could reach it).
bool is_alive(pid_t pid);

// When a process started (from /proc: its start in clock ticks after the boot time); nullopt
// when it cannot be read.
std::optional<std::chrono::system_clock::time_point> start_time(pid_t pid);

// The program a process runs, from /proc/PID/exe, less a trailing " (deleted)".
Result<std::filesystem::path> exe_path(pid_t pid);
// The arguments a process was started with, from /proc/PID/cmdline.
Result<std::vector<std::string>> cmdline(pid_t pid);

// SIGTERM, then up to `grace` for the process to end, then SIGKILL. Returns true when the
// process is gone. A pid that is not alive is left alone. A child of ours is reaped.
bool terminate(pid_t pid, std::chrono::milliseconds grace = std::chrono::seconds(3));

// SIGKILL to the process group `pgid` (the group a started process leads) and to `pgid` itself.
void kill_tree(pid_t pgid);

}  // namespace vorn::core::process
