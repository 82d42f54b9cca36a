#include "core/process/hidden.hpp"

namespace vorn::core::process {

Command git_command() {
    Command c;
    c.argv = {"git"};
    c.options.env = {{"GIT_TERMINAL_PROMPT", "0"}, {"GCM_INTERACTIVE", "never"}, {"GIT_ASKPASS", "echo"}};
    c.options.timeout = git_time_limit;
    return c;
}

Result<RunResult> run_hidden_capture(const std::string& program, const std::vector<std::string>& args,
                                     std::optional<std::chrono::milliseconds> limit) {
    std::vector<std::string> argv;
    argv.reserve(args.size() + 1);
    argv.push_back(program);
    argv.insert(argv.end(), args.begin(), args.end());
    RunOptions options;
    options.timeout = limit;
    return run(argv, options);
}

}  // namespace vorn::core::process
