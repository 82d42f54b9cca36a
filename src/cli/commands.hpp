#pragma once
// The command handlers. Each returns success or an error (never printing the error itself and
// never ending the process); results go to standard output through cli/console.

#include <string_view>

#include "cli/command_line.hpp"
#include "core/result.hpp"
#include "core/os/config_paths.hpp"

namespace vorn::core {
class Runtime;
}

namespace vorn::cli {

// What every handler gets besides its options: the prepared program paths and the process's
// asynchronous runtime (handlers run on the main thread and wait on it for async work).
struct CommandContext {
    core::os::ConfigPaths paths;
    core::Runtime& runtime;
    // Where a command that succeeded leaves the exit status it asks for (`me run` passes on its
    // command's); the program exits with 0 when it stays 0 or is absent.
    int* exit_status = nullptr;
};

// Runs the handler of the parsed command.
core::Status run_command(const Cli& cli, const CommandContext& context);

core::Status run_init(const command::Init& options, const CommandContext& context);
core::Status run_status(const CommandContext& context);
core::Status run_serve(const command::Serve& options, const CommandContext& context);
core::Status run_test(const CommandContext& context);
core::Status run_env(const command::Env& options, const CommandContext& context);
core::Status run_team(const command::Team& options, const CommandContext& context);
core::Status run_me(const command::Me& options, const CommandContext& context);
core::Status run_webui(const command::Webui& options, const CommandContext& context);
core::Status run_skill(const command::Skill& options, const CommandContext& context);

// The error of a command this build does not carry yet.
core::Error not_available(std::string_view what);

}  // namespace vorn::cli
