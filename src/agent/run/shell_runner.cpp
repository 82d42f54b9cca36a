#include "agent/run/shell_runner.hpp"

#include "agent/run/git_guard.hpp"
#include "agent/model/output_cut.hpp"
#include "core/fs/files.hpp"
#include "core/process/run.hpp"
#include "core/text/utf8.hpp"

namespace vorn::agent {

namespace {

namespace process = core::process;

// The merged text of both streams (standard error after standard output, a line feed between
// them when the first does not end with one), cut to `limit`. When a stream's middle was dropped
// by the capture, the cut is made from the parts at hand and the marker counts the whole.
CutText merged_output(const process::Captured& out, const process::Captured& err, std::size_t limit) {
    auto last_byte = [](const process::Captured& c) {
        if (!c.tail.empty()) return c.tail.back();
        return c.head.empty() ? '\0' : c.head.back();
    };
    const bool separate = out.total > 0 && err.total > 0 && last_byte(out) != '\n';
    if (out.complete() && err.complete()) {
        std::string text = core::text::decode_lossy(out.bytes());
        if (err.total > 0) {
            if (separate) text += '\n';
            text += core::text::decode_lossy(err.bytes());
        }
        return truncate_output(text, limit);
    }
    // Characters of a stream: those of the parts kept, and one per dropped byte.
    auto chars = [](const process::Captured& c, const std::string& head, const std::string& tail) {
        return core::text::scalar_count(head) + core::text::scalar_count(tail) +
               (c.total - c.head.size() - c.tail.size());
    };
    const std::string out_head = core::text::decode_lossy(out.head), out_tail = core::text::decode_lossy(out.tail);
    const std::string err_head = core::text::decode_lossy(err.head), err_tail = core::text::decode_lossy(err.tail);
    const std::uint64_t total_chars = chars(out, out_head, out_tail) + (separate ? 1 : 0) + chars(err, err_head, err_tail);
    const char last = err.total > 0 ? last_byte(err) : last_byte(out);
    const std::uint64_t line_feeds = out.line_feeds + err.line_feeds + (separate ? 1 : 0);
    const std::uint64_t lines = line_feeds + ((out.total + err.total > 0 && last != '\n') ? 1 : 0);
    // What is known from the start up to the first gap, and from the last gap to the end.
    std::string head = out_head, tail;
    if (out.complete()) {
        head += out_tail;
        if (separate) head += '\n';
        head += err_head;
        tail = err_tail;
    } else if (err.complete()) {
        tail = out_tail;
        if (separate) tail += '\n';
        tail += err_head + err_tail;
    } else {
        tail = err_tail;
    }
    return truncate_output_parts(head, tail, total_chars, lines, limit);
}

}  // namespace

CommandOutcome run_shell_command(const std::filesystem::path& work_dir, std::string_view command,
                                 std::chrono::milliseconds timeout, std::size_t output_limit,
                                 const std::atomic<bool>* stop, const CommandSandbox* sandbox) {
    std::error_code ec;
    if (!std::filesystem::exists(work_dir, ec)) {
        if (auto made = core::fs::create_folders(work_dir); !made)
            return CommandOutcome{"无法创建工作目录：" + made.error().message, std::nullopt, false, false, std::nullopt};
    }
    process::RunOptions options;
    options.cwd = work_dir;
    options.timeout = timeout;
    options.stop = stop;
    options.new_session = true;
    options.limits = process::CaptureLimits{command_capture_bytes, command_capture_bytes};
    options.pipe_grace = std::chrono::seconds(2);
    // Git reads run no program of the repository: the guard comes before the command.
    const GitGuard& guard = git_guard();
    options.env = guard.env;
    const std::string guarded = guard.prelude + std::string(command);
    core::Result<process::RunResult> run = core::fail("");
    if (sandbox) {
        auto made = prepare_sandbox(*sandbox);
        if (!made)
            return CommandOutcome{"无法启动命令沙箱：" + made.error().message, std::nullopt, false, false, std::nullopt};
        std::vector<std::string> argv = made->argv();
        if (const auto bash = process::find_program("bash")) {
            argv.insert(argv.end(), {bash->string(), "-lc", std::string(PreparedSandbox::bash_prelude()) + guarded});
        } else {
            argv.insert(argv.end(), {"/bin/sh", "-c", guarded});
        }
        options.pass_fds = made->pass_fds();
        options.env.insert(options.env.end(), made->env().begin(), made->env().end());
        run = process::run(argv, options);
    } else {
        run = process::run_shell(guarded, options, /*login=*/true);
    }
    if (!run) {
        const auto& e = run.error();
        return CommandOutcome{"无法启动 shell：" + (e.causes.empty() ? e.message : e.causes.front()), std::nullopt,
                              false, false, std::nullopt};
    }
    CutText cut = merged_output(run->out, run->err, output_limit);
    if (run->timed_out || run->stopped) {
        if (cut.text.empty()) {
            const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(timeout).count();
            cut.text = run->stopped ? std::string("已按停止请求中断命令。")
                                    : "命令超过 " + std::to_string(seconds) + " 秒，已停下。";
        }
        return CommandOutcome{std::move(cut.text), std::nullopt, cut.truncated, true, std::nullopt};
    }
    if (!run->exit_code) {
        // Ended by a signal from elsewhere: no exit code of its own.
        return CommandOutcome{std::move(cut.text), std::nullopt, cut.truncated, false, run->signal};
    }
    return CommandOutcome{std::move(cut.text), static_cast<std::int32_t>(*run->exit_code), cut.truncated, false, std::nullopt};
}

}  // namespace vorn::agent
