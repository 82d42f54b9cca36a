/*
 * Runs one agent turn as a coroutine: it builds the message list from the history and the steps so
 * far, asks the model, sorts the reply, then runs a command, adds a corrective or ends the turn. A
 * command approved earlier runs ahead of that loop, and the model then sees its output as a step.
 * Commands, screening and the demo fallback go to the blocking pool while the coroutine waits, so
 * steps and counters are touched by one side at a time without a lock. A stop is an ordinary
 * outcome that keeps the steps; a failed model request is an error result.
 */
#include "agent/run/turn.hpp"

#include "core/os/config_paths.hpp"

#include <algorithm>
#include <utility>

#include "agent/state/chat_store.hpp"
#include "agent/games/games.hpp"
#include "agent/model/model_messages.hpp"
#include "agent/model/reasoning.hpp"
#include "agent/model/reply_action.hpp"
#include "agent/model/reply_phrases.hpp"
#include "agent/model/shell_block.hpp"
#include "agent/run/shell_runner.hpp"
#include "agent/model/support.hpp"
#include "core/runtime.hpp"

namespace vorn::agent {

namespace {

// One corrective in both languages. The turn's language picks the text, which goes to the model
// with the next request.
struct Nudge {
    std::string_view zh;
    std::string_view en;
};

constexpr Nudge nudge_labels{
    "不要输出 User Safety / Response Safety 分类。请直接用人话回答，或给出一个 ```bash 代码块来读写文件。",
    "Do not emit User Safety / Response Safety labels. Answer in prose, or give one ```bash fence to read or write "
    "files."};
constexpr Nudge nudge_tools{
    "这里没有 write/read 之类的工具标签，它们不会被执行。请改用一个 ```bash 代码块（例如用 cat/heredoc 写文件），或直接用人话回答。",
    "Tool-call tags like write/read are not available here and will not run. Use one ```bash fence (for example "
    "cat/heredoc to write a file), or answer in plain prose."};
constexpr Nudge nudge_unclosed{
    "你的 ```bash 代码块没有闭合（或被截断了），命令不会执行。请改成更短的可玩版（HTML 建议 ≤60 行），用 cat <<'EOF' > "
    "game.html … EOF，末尾 open game.html，并务必用 ``` 结束代码块。不要再写长计划。",
    "Your ```bash fence is unclosed (or truncated), so nothing will run. Resend a shorter playable HTML (≤60 lines), "
    "cat <<'EOF' > game.html … EOF, end with open game.html, and close the fence with ```. No long plans."};
constexpr Nudge nudge_pretends{
    "不要假装记住或待命，也不要反问要不要展示结果。请根据已有命令输出，直接用与用户相同的语言给出完整答案；若还缺数据，再给一个 "
    "```bash 代码块去取。",
    "Do not pretend you remembered the task or ask whether to show results. Answer the user's question fully in their "
    "language from the command output; if data is still missing, give one ```bash fence to fetch it."};
constexpr Nudge nudge_plan{
    "你只说了计划或宣称写好了，但没有可执行的代码块，文件不会出现。请立刻给出一个 ```bash 代码块（用 cat/heredoc "
    "写文件），不要只口头说明，也不要假装已经写完。",
    "You only described a plan or claimed the write was done, but there is no executable fence, so no file will "
    "appear. Give one ```bash fence now (cat/heredoc to write), do not only talk, and do not pretend it is already "
    "written."};
constexpr Nudge nudge_empty{"你的回复是空的，或代码块是空的。请用自然语言回答，或给出一个 bash 代码块。",
                            "That reply was empty, or the fence was empty. Answer in prose, or give one bash fence."};

constexpr std::string_view language_nudge =
    "用户在用中文。请只用中文给出完整答案：不要英文、不要中英夹杂、不要输出思考过程。";

// The first match wins: a reply with both a tool tag and an unclosed fence gets the tool text. A
// reply that matches no test gets the empty-reply text, so there is a corrective for any input.
// The returned reference is to a namespace constant and does not depend on the reply's lifetime.
const Nudge& corrective_for(std::string_view reply) {
    if (is_only_safety_labels(reply)) return nudge_labels;
    if (has_tool_call_markup(reply)) return nudge_tools;
    if (has_unclosed_shell_block(reply)) return nudge_unclosed;
    if (pretends_or_offers(reply)) return nudge_pretends;
    if (announces_intent(reply) || claims_completion(reply)) return nudge_plan;
    return nudge_empty;
}

std::string_view mode_name(AuthMode mode) {
    switch (mode) {
        case AuthMode::Auto: return "auto";
        case AuthMode::Trusted: return "trusted";
        default: return "ask";
    }
}

// An answer for a Chinese user that is mostly in Latin letters.
bool wrong_language(std::string_view answer) {
    // Shell text is Latin by nature, so counting a reply with a command block could flag it
    // whatever its prose says.
    if (has_shell_block(answer)) return false;
    ScriptCounts c = count_cjk_and_latin(answer);
    // The second test sets a lower bar for Latin once enough Chinese stands beside it. Counts of
    // 40 Latin and 5 CJK trip neither test; 40 and 8 trip the second; 60 and 5 trip the first,
    // since 4 * 5 = 20 is below 60.
    return (c.latin > 47 && 4 * c.cjk < c.latin) || (c.cjk > 7 && c.latin > 35);
}

class Turn {
public:
    explicit Turn(TurnInputs& in) : in_(in) {}

    asio::awaitable<core::Result<TurnOutcome>> run() {
        // The go-ahead was given for this very command, so it skips the screen and runs with no
        // sandbox. The read-back after it had no go-ahead and is confined by verify().
        if (in_.pending) {
            if (stopped()) co_return stop_outcome(std::nullopt);
            const std::string command = in_.pending->command;
            const std::string prose = in_.pending->prose;
            co_await run_step(command, prose, std::nullopt);
            if (stopped()) co_return stop_outcome(std::nullopt);
            co_await verify(command);
            // Set from the step list, because run_step() does not count and verify() may have
            // added one. An approved write with its read-back leaves 2 here, without one 1; both
            // come off this turn's budget.
            commands_ = steps_.size();
        }
        for (;;) {
            if (stopped()) co_return stop_outcome(std::nullopt);
            // Tested before the request, so the model is not asked for a command that could no
            // longer run. Read-backs count too: a write with its check uses two of max_commands.
            // Correctives do not count here; nudges_ bounds them.
            if (commands_ >= in_.limits.max_commands)
                co_return done(pick_lang(in_.chinese,
                                         "我先停在这里，这一轮的步数用完了。你可以让我继续，或者把这件事交给 Claude Code 或 "
                                         "Codex。",
                                         "I'll stop here; this turn used up its steps. Ask me to continue, or hand this "
                                         "to Claude Code or Codex."));
            think(pick_lang(in_.chinese, "我在想", "Thinking"));
            // Rebuilt on each pass, since steps_ and extra_ may have changed. The list is a
            // member, so it stays alive while the request below is suspended.
            json_messages_ = build_chat_messages(in_.system_prompt, in_.history, steps_, extra_, in_.chinese);
            auto request = request_model_reply(*in_.client, in_.connection, json_messages_, in_.chinese, *in_.sink,
                                               in_.stop);
            core::Result<std::string> reply = co_await std::move(request);
            if (!reply) {
                // A stop during the request can come back as the marker error, or as another error
                // with the flag set. Both must end as a stop, or the user would see a failure for
                // their own action.
                if (reply.error().message == stopped_marker || stopped()) co_return stop_outcome(std::nullopt);
                co_return core::fail(reply.error().message);
            }
            // The stop came after a full reply had arrived. Its text goes into the stop outcome,
            // and a command in it is not run.
            if (stopped()) co_return stop_outcome(*reply);

            ReplyAction action = classify_reply(*reply);
            if (auto* cmd = std::get_if<CommandReply>(&action)) {
                // A usable command clears the count, so nudge_limit bounds the correctives since
                // the last command and not those of the whole turn.
                nudges_ = 0;
                // The screen reads the place's folders: on the blocking pool.
                const std::string& proposed = cmd->command;
                // Gives a pair: whether the command needs approval, and whether the mode grants
                // it. The second screen runs only when the first says yes. Capturing by reference
                // works because the coroutine, and with it the action holding the string, stays in
                // place until the job is done.
                auto judge = [this, &proposed] {
                    const bool needs = screen_needs_approval(proposed);
                    return std::pair{needs, needs && screen_auto_approves(proposed)};
                };
                const auto [writes, approved] = co_await in_.runtime->run_blocking(judge);
                // Three cases leave the screen: no approval needed goes on and runs read-only,
                // needed and granted goes on with the project writable, needed and not granted
                // ends the turn here. The command travels in the pending record, and the steps
                // already run go with it.
                if (writes && !approved) {
                    std::string text = cmd->prose.empty()
                                           ? pick_lang(in_.chinese, held_note_zh, held_note_en)
                                           : cmd->prose;
                    co_return TurnOutcome{std::move(text), steps_, MePending{cmd->command, cmd->prose}};
                }
                // Reached by commands that need no approval as well, so without a sandbox even a
                // plain read waits for the user, except in the trusted mode.
                if (unconfinable()) {
                    // Nothing runs unconfined without the user's go-ahead.
                    std::string text = sandbox_missing_note(in_.chinese, *in_.sandbox_missing);
                    if (!cmd->prose.empty()) text += "\n\n" + cmd->prose;
                    co_return TurnOutcome{std::move(text), steps_, MePending{cmd->command, cmd->prose}};
                }
                if (stopped()) co_return stop_outcome(std::nullopt);
                if (writes && in_.auth_mode != AuthMode::Ask) {
                    const std::string mode(mode_name(in_.auth_mode));
                    think(in_.chinese ? "授权模式「" + mode + "」：自动同意写入，正在执行…"
                                      : "Auth mode「" + mode + "」: auto-approving write…");
                }
                const std::string command = cmd->command;
                const std::string prose = cmd->prose;
                co_await run_step(command, prose, confinement(writes ? Confinement::Project : Confinement::ReadOnly));
                // Counted before verify(), which compares the same counter with the limit. With
                // max_commands at 4 and three already run, this makes it 4 and the read-back is
                // skipped.
                ++commands_;
                if (writes) co_await verify(command);
                // The correctives were about replies before this command. Left in, they would be
                // sent again with each later request of the turn.
                extra_.clear();
                if (stopped()) co_return stop_outcome(std::nullopt);
                continue;
            }
            if (std::holds_alternative<UnusableReply>(action)) {
                // Once a step has succeeded, a bare claim of success can be true, and it ends the
                // turn in place of another corrective.
                if (accepts_claimed_success(*reply)) {
                    std::string text = clean_reply(*reply);
                    if (text.empty()) text = pick_lang(in_.chinese, "写好了。", "Done.");
                    co_return done(std::move(text));
                }
                // Incremented before the test: with a limit of 2, the first and second unusable
                // replies get a corrective and the third gives up. Wrong-language answers draw on
                // the same count.
                if (++nudges_ > nudge_limit) {
                    auto given_up = co_await give_up();
                    co_return given_up;
                }
                const Nudge& n = corrective_for(*reply);
                think(pick_lang(in_.chinese, "格式不对，我再催它一次", "Bad format; nudging again"));
                extra_.push_back(pick_lang(in_.chinese, n.zh, n.en));
                continue;
            }
            const std::string& text = std::get<AnswerReply>(action).text;
            std::string answer = clean_reply(text);
            // Cleaning can leave nothing of a reply; the text with just its reasoning removed is
            // then used.
            if (answer.empty()) answer = strip_reasoning(text);
            // When the correctives are spent, the answer goes out in the wrong language rather
            // than being lost. The user's own messages must be in Chinese too; the turn's language
            // setting alone is not enough.
            if (in_.chinese && user_writes_chinese(in_.history) && wrong_language(answer) && nudges_ < nudge_limit) {
                ++nudges_;
                think("语言不对，我再催它一次");
                extra_.emplace_back(language_nudge);
                continue;
            }
            co_return done(std::move(answer));
        }
    }

private:
    // A null flag means the turn cannot be stopped.
    bool stopped() const { return in_.stop && in_.stop->load(); }

    // This turn's working and configuration folders, and the home folder.
    ScreenPlace here() const {
        // The root folder stands in when no home folder is found, so the place has a home path in
        // either case.
        return ScreenPlace{in_.work_dir, in_.config_dir, core::os::home_dir().value_or(std::filesystem::path("/"))};
    }
    // The screen at this turn's place (without a configuration folder, on the text alone).
    std::optional<ScreenPlace> place() const {
        // An empty configuration folder selects the overloads that judge the text alone. The
        // sandbox does not go through here: confinement() uses here() directly.
        if (in_.config_dir.empty()) return std::nullopt;
        return here();
    }
    bool screen_needs_approval(std::string_view command) const {
        const auto p = place();
        return p ? needs_approval(command, *p) : needs_approval(command);
    }
    bool screen_auto_approves(std::string_view command) const {
        const auto p = place();
        return p ? auto_approves(in_.auth_mode, command, *p) : auto_approves(in_.auth_mode, command);
    }
    void think(std::string text) { in_.sink->emit(thinking_event(std::move(text))); }

    // Copies the steps instead of moving them, so steps_ stays whole and give_up() can append to
    // the copy in the outcome.
    TurnOutcome done(std::string reply) const { return TurnOutcome{std::move(reply), steps_, std::nullopt}; }
    TurnOutcome stop_outcome(std::optional<std::string_view> partial) const {
        return done(stop_reply(in_.chinese, partial));
    }

    // A claim counts only with evidence: at least one step that exited with 0 and did not time
    // out. A step with no exit code does not match, as an empty optional never equals 0. The other
    // tests turn away replies whose form is itself the problem, such as an unclosed fence, whose
    // command has not run.
    bool accepts_claimed_success(std::string_view reply) const {
        if (!claims_completion(reply) || pretends_or_offers(reply) || has_unclosed_shell_block(reply) ||
            has_tool_call_markup(reply) || is_only_safety_labels(reply))
            return false;
        return std::any_of(steps_.begin(), steps_.end(),
                           [](const MeStep& s) { return s.exit_code == 0 && !s.timed_out; });
    }

    // A command that runs without a go-ahead cannot be confined here.
    bool unconfinable() const { return in_.auth_mode != AuthMode::Trusted && in_.sandbox_missing.has_value(); }

    // The sandbox of a command that runs without a go-ahead (none in the trusted mode).
    std::optional<CommandSandbox> confinement(Confinement kind) const {
        if (in_.auth_mode == AuthMode::Trusted) return std::nullopt;
        return CommandSandbox{kind, here()};
    }

    // Runs one command on the blocking pool and records its step (output masked).
    asio::awaitable<void> run_step(const std::string& command, const std::string& note,
                                   std::optional<CommandSandbox> sandbox) {
        in_.sink->emit(running_event(note, command));
        auto job = [this, &command, &sandbox] {
            return run_shell_command(in_.work_dir, command, in_.limits.command_timeout, in_.limits.output_limit,
                                     in_.stop, sandbox ? &*sandbox : nullptr);
        };
        CommandOutcome outcome = co_await in_.runtime->run_blocking(job);
        // Masked before the step is built, because the event, the stored step and the next model
        // request all take their output from it.
        outcome.output = mask_secrets(std::move(outcome.output), in_.secrets);
        MeStep step = make_step(command, note, outcome);
        // Emitted before the move below empties the step.
        in_.sink->emit(ran_step_event(step));
        steps_.push_back(std::move(step));
    }

    // The read-back check runs without a go-ahead: read-only in the sandbox, or not at all
    // where none can be made.
    asio::awaitable<void> verify(const std::string& command) {
        if (unconfinable()) co_return;
        const std::optional<CommandSandbox> sandbox = confinement(Confinement::ReadOnly);
        auto job = [this, &command, &sandbox] {
            // Needs a step in the list, which run_step() has just added. It is a copy because the
            // check appends to steps_, and a reallocation would leave a reference to the old last
            // element dangling.
            const MeStep last = steps_.back();
            // steps_ and commands_ are changed from the pool thread here. The coroutine is
            // suspended until the job returns, so nothing else touches them.
            verify_write_step(in_.work_dir, command, last, in_.chinese, in_.limits, *in_.sink, steps_, commands_,
                              in_.stop, in_.secrets, sandbox ? &*sandbox : nullptr);
        };
        co_await in_.runtime->run_blocking(job);
    }

    // The last resort after too many unusable replies: if the user's latest message matches a
    // built-in game, that is written in place of the model's text. A failed fallback is still a
    // normal outcome, so the steps already run are kept.
    asio::awaitable<core::Result<TurnOutcome>> give_up() {
        std::string last_user;
        // Walks backwards to the newest user message. With none, last_user stays empty and the
        // lookup gets an empty string.
        for (auto it = in_.history.rbegin(); it != in_.history.rend(); ++it)
            if (it->role == "user") {
                last_user = it->content;
                break;
            }
        auto game = mini_game_for(last_user);
        if (!game)
            co_return done(pick_lang(in_.chinese,
                                     "我没组织好这一步。你换种说法，或者把这件事交给 Claude Code 或 Codex。",
                                     "I couldn't shape that step. Rephrase it, or hand it to Claude Code or Codex."));
        const MiniGame chosen = *game;
        auto job = [this, &chosen] { return write_demo_fallback(in_.work_dir, chosen, in_.chinese, *in_.sink); };
        core::Result<TurnOutcome> demo = co_await in_.runtime->run_blocking(job);
        if (!demo)
            co_return done(in_.chinese ? "我想用内置模板兜底，但失败了：" + demo.error().message +
                                             "。你换种说法，或交给 Claude Code / Codex。"
                                       : "Built-in demo fallback failed: " + demo.error().message +
                                             ". Rephrase, or hand it to Claude Code / Codex.");
        // The turn's own steps come first and the demo's are added behind them, which keeps the
        // order in which they ran.
        TurnOutcome outcome = done(std::move(demo->reply));
        for (auto& s : demo->steps) outcome.steps.push_back(std::move(s));
        co_return outcome;
    }

    // A reference: the inputs must outlive this object.
    TurnInputs& in_;
    std::vector<MeStep> steps_;
    // Correctives waiting to go out with the next request. They pile up until a command has run.
    std::vector<std::string> extra_;
    core::json::Array json_messages_;
    std::size_t nudges_ = 0;
    std::size_t commands_ = 0;
};

}  // namespace

// Takes the inputs by value, so they live in this coroutine's frame beside the Turn that refers to
// them, for as long as run() is awaited.
asio::awaitable<core::Result<TurnOutcome>> run_agent_turn(TurnInputs in) {
    Turn turn(in);
    auto run = turn.run();
    co_return co_await std::move(run);
}

}  // namespace vorn::agent
