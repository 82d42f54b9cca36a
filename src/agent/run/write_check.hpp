#pragma once
// Two steps a turn adds by itself: the read-only check of what a command wrote ("写后核对" /
// "verify write"), and the built-in game page written when the model could not deliver one.
// Blocking: run them on the blocking pool.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "agent/games/games.hpp"
#include "agent/state/records.hpp"
#include "agent/run/sandbox.hpp"
#include "agent/model/step_sink.hpp"
#include "core/result.hpp"

namespace vorn::agent {

// The files and folders the command writes, creates or moves into (redirection targets, the
// destination of cp / mv / install, tee's file, every path of touch / mkdir), each once, in
// order of first appearance.
std::vector<std::string> written_paths(std::string_view command);

struct RunLimits {
    std::size_t max_commands = 12;
    std::chrono::milliseconds command_timeout{60'000};
    std::size_t output_limit = 12000;
};

// What a turn gives back: the reply, its steps, and the command held for the go-ahead.
struct TurnOutcome {
    std::string reply;
    std::vector<MeStep> steps;
    std::optional<MePending> pending;
    bool operator==(const TurnOutcome&) const = default;
};

// The value of every field whose name ends in "api_key" or "apikey", holds "token", or is
// "authorization" ("-" read as "_", any case), written as `name = value`, `name: value` or
// `"name": "value"`, replaced by its masked form; the credentials after an authorization
// scheme ("Bearer …") likewise. Numbers, booleans, null, lists, objects and values already
// masked stay.
std::string mask_secret_fields(std::string_view text);

// The text with its secret fields masked, then every secret (trimmed, non-blank) replaced by
// its masked form.
std::string mask_secrets(std::string text, const std::vector<std::string>& secrets);

// After `step` (the command's own, already appended and counted) ended with exit code 0 in
// time, for a command that may write and names what it writes, and when the step is not a
// check itself, the budget has room and no stop is asked: runs the read-back script (time limit
// and output cap of `limits`, no stop flag, in `sandbox` when given), emits its "running" and
// "ran" events, appends its step and counts it.
void verify_write_step(const std::filesystem::path& work_dir, const std::string& command, const MeStep& step,
                       bool chinese, const RunLimits& limits, StepSink& sink, std::vector<MeStep>& steps,
                       std::size_t& commands_run, const std::atomic<bool>* stop,
                       const std::vector<std::string>& secrets = {}, const CommandSandbox* sandbox = nullptr);

// Writes the game page into the working folder (a new file only: an existing one is never
// replaced), opens it with the desktop's opener, and answers the turn with one step. Errors:
// the system's text when the folder cannot be made; "写入 <file> 失败：<system text>".
core::Result<TurnOutcome> write_demo_fallback(const std::filesystem::path& work_dir, const MiniGame& game, bool chinese,
                                              StepSink& sink);

}  // namespace vorn::agent
