// `me`: the agent without a window. `status` prints its place, `send` hands one message to the
// agent (progress on standard error, the answer on standard output), `run` runs one command in
// its working folder. Standard input is never read; SIGINT, SIGTERM and SIGHUP (the terminal
// closed) raise the agent's stop flag, so a running command's process group is killed and the
// answer so far is kept. `run` exits with its command's status.

#include <signal.h>

#include <atomic>
#include <filesystem>

#include "agent/run/agent_instance.hpp"
#include "agent/run/conversation.hpp"
#include "agent/state/place_ops.hpp"
#include "agent/state/place_state.hpp"
#include "agent/state/project.hpp"
#include "agent/run/sandbox.hpp"
#include "agent/run/shell_runner.hpp"
#include "agent/model/step_sink.hpp"
#include "agent/model/support.hpp"
#include "cli/commands.hpp"
#include "cli/console.hpp"
#include "commands/gateway_lifecycle.hpp"
#include "commands/runtime.hpp"
#include "core/fs/files.hpp"
#include "core/runtime.hpp"
#include "core/text/text.hpp"
#include "core/os/open.hpp"

namespace vorn::cli {

namespace {

namespace stdfs = std::filesystem;

// The stop flag of the command's agent, raised by SIGINT, SIGTERM and SIGHUP: a signal handler
// reaches only what lives outside any call, and does no more than this lock-free store.
constinit std::atomic<bool> interrupted{false};

void raise_stop(int) { interrupted.store(true); }

// While it lives, SIGINT, SIGTERM and SIGHUP raise the agent's stop flag instead of ending the
// process.
class StopOnInterrupt {
public:
    StopOnInterrupt() {
        struct sigaction sa {};
        sa.sa_handler = raise_stop;
        sigemptyset(&sa.sa_mask);
        ::sigaction(SIGINT, &sa, &old_int_);
        ::sigaction(SIGTERM, &sa, &old_term_);
        ::sigaction(SIGHUP, &sa, &old_hup_);
    }
    ~StopOnInterrupt() {
        ::sigaction(SIGINT, &old_int_, nullptr);
        ::sigaction(SIGTERM, &old_term_, nullptr);
        ::sigaction(SIGHUP, &old_hup_, nullptr);
    }
    StopOnInterrupt(const StopOnInterrupt&) = delete;
    StopOnInterrupt& operator=(const StopOnInterrupt&) = delete;

private:
    struct sigaction old_int_ {};
    struct sigaction old_term_ {};
    struct sigaction old_hup_ {};
};

// A stopped or timed-out command's group got SIGKILL.
constexpr int kill_signal = SIGKILL;

// The exit status as a number, or the signal that ended the command, or "none" when it never
// ran to an end of its own (its shell could not start).
std::string exit_text(std::optional<std::int32_t> code, bool timed_out, std::optional<int> signal = std::nullopt) {
    if (code) return std::to_string(*code);
    if (timed_out) signal = kill_signal;
    if (signal) return "signal " + std::to_string(*signal);
    return "none";
}

// What `me run` exits with: the command's status, 128 plus the signal that ended it, or 127
// when its shell could not start.
int run_exit_status(const agent::CommandOutcome& outcome) {
    if (outcome.exit_code) return *outcome.exit_code & 0xff;
    if (outcome.timed_out) return 128 + kill_signal;
    if (outcome.signal) return 128 + *outcome.signal;
    return 127;
}

std::string first_line(std::string_view text) {
    std::string_view line = text.substr(0, text.find('\n'));
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return std::string(line);
}

core::Status move_to_project(const stdfs::path& config_dir, agent::AgentInstance& instance,
                             const std::optional<std::string>& project, bool zh) {
    if (!project) return core::ok();
    // The console names its project outright: a name the rules refuse is an error here.
    auto name = agent::validate_project_name(*project);
    if (!name) return core::fail(name.error().message);
    auto moved = agent::me_set_place(config_dir, "project", std::string_view(*name), zh, instance.lock());
    if (!moved) return core::fail(moved.error().message);
    return core::ok();
}

core::Status me_status(const stdfs::path& config_dir, agent::AgentInstance& instance) {
    auto status = agent::me_status(config_dir, instance.lock());
    if (!status) return core::fail(status.error().message);
    print_line("os_hint=auto (compiled for this host)");
    print_line("mode=" + status->mode);
    print_line("project=" + status->project);
    print_line("work_dir=" + status->work_dir);
    print_line("messages=" + std::to_string(status->messages.size()));
    if (status->pending) {
        print_line("pending=yes");
        print_line("pending_prose=" + status->pending->prose);
        print_line("pending_command=" + status->pending->command);
    } else {
        print_line("pending=no");
    }
    // Without a sandbox every agent command waits for the go-ahead: say why.
    if (const auto missing = agent::sandbox_unavailable()) print_line("sandbox=unavailable: " + *missing);
    return core::ok();
}

core::Status me_send(const me_action::Send& send, const commands::AppRuntime& app, agent::AgentInstance& instance,
                     const CommandContext& context) {
    const bool zh = agent::lang_is_chinese(send.lang);
    if (auto moved = move_to_project(app.config_dir, instance, send.project, zh); !moved) return moved;
    agent::SendInput input{send.message, std::vector<agent::MeImage>{},
                           send.auto_write ? agent::AuthMode::Auto : agent::AuthMode::Ask};
    agent::ConsoleStepSink sink;
    auto status = context.runtime.block_on(
        agent::handle_agent_input(send.lang, agent::AgentInput{std::move(input)}, app, instance, sink, /*console=*/true));
    if (!status) return core::fail(status.error().message);
    const auto& messages = status->messages;
    for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
        if (it->role != "assistant") continue;
        print_line("--- vo ---");
        print_line(it->content);
        if (!it->steps.empty()) {
            print_line("--- steps: " + std::to_string(it->steps.size()) + " ---");
            for (std::size_t i = 0; i < it->steps.size(); ++i) {
                const auto& step = it->steps[i];
                print_line("[" + std::to_string(i + 1) + "] exit=" + exit_text(step.exit_code, step.timed_out) +
                           " timed_out=" + (step.timed_out ? "true" : "false") + " :: " + first_line(step.command));
            }
        }
        break;
    }
    if (status->pending) {
        print_line("--- pending (need confirm / use --auto-write) ---");
        print_line(status->pending->command);
    }
    print_line("work_dir=" + status->work_dir);
    return core::ok();
}

core::Status me_run(const me_action::Run& run, const stdfs::path& config_dir, agent::AgentInstance& instance,
                    int* exit_status) {
    if (auto moved = move_to_project(config_dir, instance, run.project, true); !moved) return moved;
    // The lock covers loading the place and making its folder only: the command itself changes
    // no place or chat file.
    auto work = instance.lock().with(config_dir, [&]() -> core::Result<stdfs::path> {
        agent::MeSession s = agent::load_agent_state(config_dir);
        return agent::ensure_work_dir(config_dir, s.mode, s.project);
    });
    if (!work) return core::fail(work.error().message);
    agent::CommandOutcome outcome = agent::run_shell_command(*work, run.command, agent::command_timeout,
                                                             agent::command_output_chars, &instance.stop_flag());
    std::optional<std::string> opened;
    if (run.open) {
        stdfs::path target(*run.open);
        if (!target.is_absolute()) target = *work / target;
        std::error_code ec;
        if (!stdfs::exists(stdfs::symlink_status(target, ec)) || ec)
            return core::fail("要打开的路径不存在：" + core::fs::display(target));
        if (auto started = core::os::open_in_explorer(target); !started)
            return core::fail(started.error().causes.empty() ? started.error().message : started.error().causes.front());
        opened = core::fs::display(target);
    }
    print_line("work_dir=" + core::fs::display(*work));
    print_line("exit=" + exit_text(outcome.exit_code, outcome.timed_out, outcome.signal));
    if (outcome.timed_out) print_line("timed_out=true");
    if (!core::text::trim(outcome.output).empty()) {
        print_line("--- output ---");
        print_line(outcome.output);
    }
    if (opened) print_line("opened=" + *opened);
    if (exit_status) *exit_status = run_exit_status(outcome);
    return core::ok();
}

}  // namespace

core::Status run_me(const command::Me& options, const CommandContext& context) {
    StopOnInterrupt interrupts;
    agent::AgentInstance instance(interrupted);
    auto made = commands::init_app_runtime_at(context.runtime, context.paths);
    if (!made) return core::fail(std::move(made.error()));
    commands::AppRuntime app = std::move(*made);
    core::Status result = std::visit(
        [&](const auto& action) -> core::Status {
            using A = std::decay_t<decltype(action)>;
            if constexpr (std::is_same_v<A, me_action::Status>) return me_status(app.config_dir, instance);
            else if constexpr (std::is_same_v<A, me_action::Send>) return me_send(action, app, instance, context);
            else return me_run(action, app.config_dir, instance, context.exit_status);
        },
        options.action);
    context.runtime.block_on(commands::stop_gateway(app, commands::me_lifecycle));
    commands::shutdown_app_runtime(app);
    return result;
}

}  // namespace vorn::cli
