#include "cli/program.hpp"

#include <signal.h>

#include <exception>
#include <iostream>
#include <memory>

#include "cli/commands.hpp"
#include "cli/signals.hpp"
#include "core/fs/files.hpp"
#include "core/fs/file_errors.hpp"
#include "core/log/log.hpp"
#include "core/runtime.hpp"

namespace vorn::cli {

core::Result<core::os::ConfigPaths> prepare_config_dir() {
    auto paths = core::os::config_paths();
    if (!paths) return core::fail(std::move(paths.error()));
    if (auto made = core::fs::create_folders(paths->config_dir); !made)
        return core::fail(std::move(made.error()).wrap(core::fs::file_message(core::fs::FileMessage::CreateConfigDir, paths->config_dir)));
    return paths;
}

MainResult main_task(const std::vector<std::string>& args, core::Runtime& runtime) {
    auto parsed = parse_command_line(args, std::cout, std::cerr);
    if (auto* exit = std::get_if<ParseExit>(&parsed)) return *exit;
    const Cli& cli = std::get<Cli>(parsed);

    auto paths = prepare_config_dir();
    if (!paths) return core::Status(core::fail(std::move(paths.error())));

    // Only a log folder that cannot be made ends the run; a log that cannot be opened is
    // done without.
    if (auto folder = paths->log_file.parent_path(); !folder.empty()) {
        if (auto made = core::fs::create_folders(folder); !made) return core::Status(core::fail(std::move(made.error())));
    }
    (void)core::log::init_logging(paths->log_file, {.console = false});
    if (auto workers = core::workers_variable_notice()) {
        std::cerr << "warning: " << *workers << '\n';
        core::log::warn("vorn_cli", *workers);
    }

    int exit_status = 0;
    core::Status status = run_command(cli, CommandContext{std::move(*paths), runtime, &exit_status});
    if (status && exit_status != 0) return CommandExit{exit_status};
    return status;
}

std::string error_report(const core::Error& error) { return error.report() + "\n"; }

namespace {

constexpr int runtime_failure_status = 70;

}  // namespace

int program_main(int argc, char** argv) {
    // A client that goes away must not end the process: writes to it fail instead.
    ::signal(SIGPIPE, SIG_IGN);
    // Git and the other programs we wait for must not outlive an interrupted command.
    end_children_with_us();

    std::unique_ptr<core::Runtime> runtime;
    try {
        runtime = std::make_unique<core::Runtime>();
        runtime->start();
    } catch (const std::exception& e) {
        std::cerr << "Failed building the Runtime: " << e.what() << '\n';
        return runtime_failure_status;
    }

    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
    MainResult result = main_task(args, *runtime);

    // Whatever a command left on the runtime is dropped with it.
    runtime->stop();
    runtime->join();
    runtime.reset();

    if (auto* exit = std::get_if<ParseExit>(&result)) return exit->status;
    if (auto* exit = std::get_if<CommandExit>(&result)) return exit->status;
    const core::Status& status = std::get<core::Status>(result);
    if (status) return 0;
    std::cout.flush();
    std::cerr << error_report(status.error());
    std::cerr.flush();
    return 1;
}

}  // namespace vorn::cli
