#pragma once
// The program's entry and its main task: parse the command line, prepare the configuration
// folder and the log file, run one command, and turn its result into the exit status.

#include <string>
#include <variant>
#include <vector>

#include "cli/command_line.hpp"
#include "core/result.hpp"
#include "core/os/config_paths.hpp"

namespace vorn::core {
class Runtime;
}

namespace vorn::cli {

// Resolves the program paths and creates the configuration folder with its parents. Errors:
// "无法解析用户目录", or "无法创建配置目录 <folder>" with the system's error as cause.
core::Result<core::os::ConfigPaths> prepare_config_dir();

// A command that succeeded but asks for an exit status of its own.
struct CommandExit {
    int status = 0;
};

// What the main task ended with: the parser's own answer (help, version, a rejected command
// line), or the command's result.
using MainResult = std::variant<ParseExit, core::Status, CommandExit>;

// Parses `args` (without the program path), prepares the folder and logging (to the file
// only), and runs the selected command on `runtime`.
MainResult main_task(const std::vector<std::string>& args, core::Runtime& runtime);

// The error report for standard error, ending in a line break.
std::string error_report(const core::Error& error);

// The whole program: exit status 0 (success, help, version), 1 (a failed command), 2 (a
// rejected command line), the status a command asked for, or 70 when the runtime cannot be
// built.
int program_main(int argc, char** argv);

}  // namespace vorn::cli
