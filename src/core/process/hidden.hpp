#pragma once
// Helper programs run without a console of their own: git with every credential prompt turned
// off, and any program with both outputs collected. Standard input is /dev/null.

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "core/process/run.hpp"
#include "core/result.hpp"

namespace vorn::core::process {

// A program to run: add arguments and a working folder, then hand it to run().
struct Command {
    std::vector<std::string> argv;
    RunOptions options;

    Command& arg(std::string a) {
        argv.push_back(std::move(a));
        return *this;
    }
    Result<RunResult> run() const { return process::run(argv, options); }
};

inline constexpr std::chrono::milliseconds git_time_limit{300'000};

// "git" (found in PATH) with GIT_TERMINAL_PROMPT=0, GCM_INTERACTIVE=never and GIT_ASKPASS=echo
// added to the inherited environment, and a time limit of 5 minutes.
Command git_command();

// Runs `program` with `args` in order and waits for it (blocking): exit status and both
// outputs, or the error of the start. Without a limit the program may run as long as it likes.
Result<RunResult> run_hidden_capture(const std::string& program, const std::vector<std::string>& args,
                                     std::optional<std::chrono::milliseconds> limit = std::nullopt);

}  // namespace vorn::core::process
