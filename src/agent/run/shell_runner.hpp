#pragma once
// Running one agent command: a login bash (`-lc`, or `/bin/sh -c` without bash) in the working
// folder, standard input /dev/null, in a session of its own (no controlling terminal), both
// outputs captured within bounds and merged (standard error after standard output), cut to the
// output limit. A time-out or a stop kills the whole process group. Never fails: every problem
// comes back as an outcome whose output says what happened.
// With a sandbox, the command runs inside it (see sandbox.hpp); one that cannot be made runs
// nothing and says why. Blocking: run it on the blocking pool.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <string_view>

#include "agent/run/command_outcome.hpp"
#include "agent/run/sandbox.hpp"

namespace vorn::agent {

inline constexpr std::chrono::seconds command_timeout{60};
inline constexpr std::size_t command_output_chars = 12000;
// What is kept of each stream: its first and its last 256 KiB.
inline constexpr std::size_t command_capture_bytes = 256 * 1024;

CommandOutcome run_shell_command(const std::filesystem::path& work_dir, std::string_view command,
                                 std::chrono::milliseconds timeout, std::size_t output_limit,
                                 const std::atomic<bool>* stop, const CommandSandbox* sandbox = nullptr);

}  // namespace vorn::agent
