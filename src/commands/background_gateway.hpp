#pragma once
// The background gateway: the command-line program run detached as `vorn-cli serve`, known to
// the desktop program only through "gateway.pid" in the configuration folder. A process named
// there counts as the background gateway only when it runs the program that would be launched
// with the single argument `serve`; anything else is not running, is never signalled, and its
// stale file is removed. All of these block (file reads, /proc, waits): call them from the
// blocking pool.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "core/result.hpp"

namespace vorn::commands {

inline constexpr std::string_view gateway_pid_file_name = "gateway.pid";
inline constexpr std::string_view desktop_program_name = "vorn";
inline constexpr std::string_view cli_program_name = "vorn-cli";

struct DaemonOptions {
    // The program to launch and to recognise; unset: locate_cli_program().
    std::optional<std::filesystem::path> program;
    // How long a stopped gateway gets between SIGTERM and SIGKILL.
    std::chrono::milliseconds stop_grace{3000};
};

// The text of "gateway.pid" as a process id: trimmed, an optional "+", decimal digits that fit
// an unsigned 32-bit number. Nothing for anything else.
std::optional<std::uint32_t> parse_gateway_pid(std::string_view text);

// The command-line program: "vorn-cli" beside the running executable when that is "vorn",
// else the running executable itself. Errors "无法定位当前可执行文件" (cause: the system's error)
// and "未找到 <path>（应与主程序同目录）".
core::Result<std::filesystem::path> locate_cli_program();

// Whether process `pid` is a background gateway of `program`: alive, /proc/PID/exe is the
// program and its arguments are exactly `serve`.
bool is_gateway_process(pid_t pid, const std::filesystem::path& program);

// True when "gateway.pid" names a living background gateway. A file naming a process that is
// gone or is not our gateway is removed; a file whose text is not a process id is kept.
bool gateway_daemon_running(const std::filesystem::path& config_dir, const DaemonOptions& options = {});

// The process id of the running background gateway, if any (the checks of
// gateway_daemon_running).
std::optional<pid_t> gateway_daemon_pid(const std::filesystem::path& config_dir, const DaemonOptions& options = {});

// Starts the background gateway unless one runs: the program with the single argument
// `serve`, detached, its streams on /dev/null, VORN_CONFIG_DIR set to `config_dir`; its
// process id is written to "gateway.pid". Error "后台启动 vorn-cli serve 失败" (cause: the
// system's error), or the write error (the process keeps running).
core::Status start_gateway_daemon(const std::filesystem::path& config_dir, const DaemonOptions& options = {});

// Ends the background gateway named by "gateway.pid" (SIGTERM, then SIGKILL after the grace)
// when it passes the identity check, and removes the file whatever it held. Never fails.
void stop_gateway_daemon(const std::filesystem::path& config_dir, const DaemonOptions& options = {});

// The configuration folder a process works in: VORN_CONFIG_DIR of its environment, else
// ".vorn" in its HOME (when not empty), else in this user's home from the password database.
std::optional<std::filesystem::path> process_config_dir(pid_t pid);

// Ends every other background gateway of this configuration folder, also those started by
// hand: processes of this user that pass is_gateway_process for the program that would be
// launched and whose configuration folder is `config_dir` (SIGTERM, then SIGKILL after the
// grace). The process `caller` is never signalled. Other programs, other subcommands and
// gateways of other folders are left alone. Returns the ones ended.
std::vector<pid_t> stop_folder_gateways(const std::filesystem::path& config_dir, pid_t caller,
                                 const DaemonOptions& options = {});

}  // namespace vorn::commands
