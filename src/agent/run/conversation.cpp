/*
 * Carries one user action through record, run and commit. handle_agent_input takes the run lock
 * unless the action is a dismissal, counts the run, and lets record_phase save the user's side of
 * the chat. If that already yields an answer, it is returned; otherwise run_phase appends the
 * assistant's message to the session in Recorded, and commit_phase writes that session back. The
 * agent lock is held only inside the record and commit phases, so the stored chat may change in
 * between, and commit_phase compares before it overwrites. Most failures of the run phase become
 * assistant messages, so they are committed like any reply.
 */
#include "agent/run/conversation.hpp"

#include <algorithm>
#include <cstdio>

#include "agent/state/agent_lock.hpp"
#include "agent/state/chat_store.hpp"
#include "agent/model/context_blocks.hpp"
#include "agent/games/games.hpp"
#include "agent/state/memory.hpp"
#include "agent/model/model_messages.hpp"
#include "agent/model/persona.hpp"
#include "agent/state/place_ops.hpp"
#include "agent/state/place_state.hpp"
#include "agent/state/project.hpp"
#include "agent/model/reply_phrases.hpp"
#include "agent/model/support.hpp"
#include "agent/model/system_prompt.hpp"
#include "agent/run/sandbox.hpp"
#include "agent/run/turn.hpp"
#include "commands/gateway_lifecycle.hpp"
#include "commands/gateway_ops.hpp"
#include "commands/gateway_reads.hpp"
#include "core/fs/file_lock.hpp"
#include "core/fs/files.hpp"
#include "core/http/client.hpp"
#include "core/runtime.hpp"
#include "core/text/text.hpp"
#include "routing/records/provider.hpp"
#include "store/local_skills.hpp"
#include "store/paths.hpp"
#include "store/repos.hpp"
#include "routing/clients/clients.hpp"
#include "routing/clients/profiles.hpp"

namespace vorn::agent {

namespace {

namespace stdfs = std::filesystem;

// What the record phase leaves for the run.
struct Recorded {
    // The chat as saved by the record phase; run_phase appends to this copy, and commit_phase
    // later compares it with what is stored by then.
    MeSession session;
    // On success exactly one of the two holds: run_model is true, or answer is set.
    // handle_agent_input tests answer alone to decide whether to go on.
    bool run_model = false;
    std::optional<MePending> taken;  // the approved command
    AuthMode auth_mode = AuthMode::Ask;
    std::optional<MeStatus> answer;  // when no model runs
};

core::Result<Recorded> record_phase(const stdfs::path& config_dir, AgentLock& lock, bool zh, AgentInput input) {
    std::optional<std::vector<MeImage>> images;
    if (auto* send = std::get_if<SendInput>(&input)) {
        // Checked before the lock is taken and before anything is loaded, so a message with a
        // rejected image leaves the chat untouched. From here on, images is set for every
        // SendInput, which the dereferences below rely on.
        auto checked = validate_images(send->images);
        if (!checked) return core::fail(checked.error().message);
        images = std::move(*checked);
    }
    return lock.with(config_dir, [&]() -> core::Result<Recorded> {
        Recorded r;
        r.session = load_agent_state(config_dir);
        MeSession& s = r.session;
        if (auto* send = std::get_if<SendInput>(&input)) {
            const std::string message(core::text::trim(send->message));
            // A blank message without images stores nothing and leaves a held command waiting; the
            // caller just gets the current status. Images without text go on as a normal message.
            if (message.empty() && images->empty()) {
                r.answer = build_status(config_dir, s);
                return r;
            }
            // While a command is held, typed text can stand for the buttons: a message read as
            // approval turns the input into a ConfirmInput with the same auth mode, one read as
            // refusal into a DismissInput. The branches further down then handle both forms alike.
            if (s.pending && !message.empty()) {
                ConfirmReply read = classify_confirmation(message);
                if (read.kind == ConfirmKind::Approve) input = ConfirmInput{send->auth_mode};
                else if (read.kind == ConfirmKind::Decline) input = DismissInput{};
            }
            // Asked again because the assignment above may have replaced the variant's content,
            // after which the earlier send pointer no longer points to a SendInput. The message
            // text was copied out before that.
            if (auto* still = std::get_if<SendInput>(&input)) {
                r.auth_mode = still->auth_mode;
                // The held command is dropped before the new message is added, so the note about
                // it comes earlier in the chat than the message that caused it.
                drop_pending_with_note(s, zh, "你又说了新的事，刚才那条写入先不执行。",
                                       "You said something new, so I held off on that write.");
                // A persona reply answers the message by itself: it is stored right behind the
                // user's message and no model runs. Without one, the message is stored alone and
                // the run supplies the answer.
                auto persona = persona_reply(config_dir, message, zh);
                push_message(s, "user", message, std::move(*images));
                if (persona) push_message(s, "assistant", *persona);
                else r.run_model = true;
            }
        }
        if (auto* confirm = std::get_if<ConfirmInput>(&input)) {
            r.auth_mode = confirm->auth_mode;
            // Moves the command out of the session, so the save below stores the chat without it.
            // A second go-ahead then finds nothing to take and gets the "nothing is waiting" reply
            // instead of running the command twice.
            r.taken = std::exchange(s.pending, std::nullopt);
            if (!r.taken) {
                push_message(s, "assistant", pick_lang(zh, "现在没有等你确认的命令。", "Nothing is waiting for a go-ahead."));
            } else {
                push_message(s, "user", pick_lang(zh, "写吧", "Go ahead"));
                r.run_model = true;
            }
        } else if (std::holds_alternative<DismissInput>(input)) {
            // Adds both lines even when no command was held; no model is needed for a refusal.
            s.pending.reset();
            push_message(s, "user", pick_lang(zh, "先别写", "Hold off"));
            push_message(s, "assistant", pick_lang(zh, "好，那我先不动。", "All right, I won't touch it."));
        }
        // Saved before any model work, so the user's message and the removal of the held command
        // stay on disk even when the run phase fails.
        if (auto saved = save_agent_state(config_dir, s); !saved) return core::fail(saved.error().message);
        if (!r.run_model) r.answer = build_status(config_dir, s);
        return r;
    });
}

// Merges the run's chat into the chat as it is stored now.
core::Result<MeStatus> commit_phase(const stdfs::path& config_dir, AgentLock& lock, const MeSession& run) {
    return lock.with(config_dir, [&]() -> core::Result<MeStatus> {
        MeSession stored = load_agent_state(config_dir);
        // The user moved to another place during the run. The run's chat is saved under the mode
        // and project it began in, while the returned status describes the place that is current
        // now.
        if (stored.mode != run.mode || stored.project != run.project) {
            if (auto saved = save_chat(config_dir, run.mode, run.project, MeChat{run.messages, run.pending}); !saved)
                return core::fail(saved.error().message);
            return build_status(config_dir, stored);
        }
        // The count before the run added its answer, taken as the last message. With 5 recorded
        // messages the run holds 6 and before is 5: a stored chat that still has 5 is replaced by
        // the run's, but one cleared meanwhile has 0, so the answer is dropped and the chat stays
        // cleared. The limit keeps the bar from rising above max_chat_messages.
        const std::size_t before = run.messages.empty() ? 0 : run.messages.size() - 1;
        if (stored.messages.size() >= std::min(before, max_chat_messages)) {
            stored.messages = run.messages;
            stored.pending = run.pending;
            if (auto saved = save_agent_state(config_dir, stored); !saved) return core::fail(saved.error().message);
        }
        return build_status(config_dir, stored);
    });
}

// The provider the agent talks to: the active one when enabled, else the first enabled one.
const routing::ProviderConfig* chosen_provider(const routing::AppConfig& cfg) {
    // An active id that is disabled or matches no provider falls through to the list, whose order
    // then decides. The result points into cfg, so cfg must outlive it; null means that no
    // provider is enabled.
    if (cfg.active_provider_id)
        for (const auto& p : cfg.providers)
            if (p.id == *cfg.active_provider_id && p.enabled) return &p;
    for (const auto& p : cfg.providers)
        if (p.enabled) return &p;
    return nullptr;
}

// Every key the configuration folder holds: provider and pool keys, the gateway's client key,
// every client key and the web interface's token key. Masked in whatever the agent stores or
// sends to the model.
std::vector<std::string> secrets_of(const stdfs::path& config_dir, const routing::AppConfig& cfg,
                                    const commands::AppRuntime& rt) {
    std::vector<std::string> out;
    auto add = [&](std::string_view key) { core::text::add_key(out, key); };
    for (const auto& p : cfg.providers) add(p.api_key);
    for (const auto& key : commands::pool_key_texts(rt)) add(key);
    add(cfg.gateway_client_api_key);
    for (const auto& key : commands::client_key_texts(rt)) add(key);
    // A file that can't be read adds no key and is not an error.
    if (auto token_key = core::fs::read_text(config_dir / "webui-token.key")) add(*token_key);
    // Longer keys come first because one key may contain another: with "abc" and "abcdef",
    // replacing "abc" first would leave "def" readable.
    core::text::longest_first(out);
    return out;
}

// The runtime block's local facts, gateway figures and matched skills (a listing that fails
// counts as empty).
std::string runtime_block(bool zh, const commands::AppRuntime& rt, const routing::AppConfig& cfg,
                          const routing::ProviderConfig& provider, const std::string& base_url,
                          const std::string& last_user) {
    std::vector<std::string> known;
    for (const auto& c : routing::known_clients()) known.emplace_back(c.name);
    const store::StorePaths paths = store::store_paths(rt.config_dir);
    std::vector<std::string> skill_names;
    std::vector<LocalSkill> skills;
    if (auto listed = store::list_local_skills(paths, rt.config_dir)) {
        for (const auto& s : *listed) {
            skill_names.push_back(s.name);
            // The names alone feed the local facts, while triggers and descriptions are kept for
            // matching against the user's last message.
            skills.push_back(LocalSkill{s.id, s.name, s.triggers, s.description});
        }
    }
    std::vector<std::string> repos;
    if (auto loaded = store::load_repos(paths))
        for (const auto& r : *loaded) repos.push_back(store::repo_label(r));
    std::string block = local_facts_block(zh, known, cfg.active_takeover_ids, skill_names, repos);
    block += gateway_runtime_block(
        zh, build_runtime_snapshot(base_url, cfg.providers, &provider, commands::gateway_traffic(rt), rt.log_file));
    block += matched_skills_block(zh, last_user, std::move(skills), paths.skills_dir);
    return block;
}

std::string approved_note(bool zh, const MeStep& step, const stdfs::path& work_dir) {
    const std::string dir = core::fs::display(work_dir);
    // An absent exit code compares unequal to 0, so a command ended by a signal is reported as
    // unsuccessful.
    if (step.exit_code == 0 && !step.timed_out)
        return zh ? "✓ 已写入当前目录：\n" + dir + "\n点上面「打开目录」可在文件管理器里查看。"
                  : "✓ Wrote under:\n" + dir + "\nUse Open folder above to view in the file manager.";
    // Exit code 2 gives "exit Some(2)"; a timed-out command without a code gives "exit None, timed
    // out".
    const std::string code = step.exit_code ? "Some(" + std::to_string(*step.exit_code) + ")" : "None";
    const std::string timed = step.timed_out ? ", timed out" : "";
    return zh ? "写入未成功（exit " + code + timed + "）。工作目录仍是：\n" + dir
              : "Write did not succeed (exit " + code + timed + "). Working directory is still:\n" + dir;
}

// The run phase: connect, choose the model, build the context, run the turn, and store its
// outcome in the run's session.
asio::awaitable<core::Status> run_phase(bool zh, Recorded& r, commands::AppRuntime rt, AgentInstance& agent,
                                        StepSink& sink, bool console) {
    // Cleared before the first wait, since a flag left raised by an earlier stop would still be
    // seen by this turn.
    agent.stop_flag() = false;
    MeSession& s = r.session;
    auto make_dir = [&] { return ensure_work_dir(rt.config_dir, s.mode, s.project); };
    core::Result<stdfs::path> work = co_await rt.runtime().run_blocking(make_dir);
    // The one failure returned as an error. The caller then skips the commit, and the chat stays
    // as the record phase saved it.
    if (!work) co_return core::fail(work.error().message);
    const stdfs::path work_dir = *work;
    sink.emit(thinking_event(pick_lang(zh, "我去接通网关", "Connecting the gateway")));
    auto starting = commands::start_gateway(rt, commands::window_lifecycle);
    core::Result<std::string> base = co_await std::move(starting);
    // Copied after the gateway start has finished; the secrets, the provider choice and the prompt
    // below all work from this one copy.
    const routing::AppConfig cfg = rt.config_copy();
    auto gather_secrets = [&] { return secrets_of(rt.config_dir, cfg, rt); };
    // Gathered before the start result is looked at, because the failure text itself is masked
    // before it goes into the chat.
    const std::vector<std::string> secrets = co_await rt.runtime().run_blocking(gather_secrets);
    if (!base) {
        push_message(s, "assistant", mask_secrets(base.error().message, secrets));
        // Success here means that the session holds an answer to commit, not that the gateway is
        // up. Everything below may rely on base having a value.
        co_return core::Status{};
    }
    const routing::ProviderConfig* chosen = chosen_provider(cfg);
    if (!chosen) {
        push_message(s, "assistant",
                     pick_lang(zh, "还没有选中的模型。先到「模型配置」里启用一个，我才能想事情。",
                               "No model is selected. Enable one under Models, and then I can think."));
        co_return core::Status{};
    }
    const routing::ProviderConfig provider = *chosen;
    std::string last_user;
    // Walks back from the end to the newest user message, which the skill matching uses; the text
    // stays empty if there is none.
    for (auto it = s.messages.rbegin(); it != s.messages.rend(); ++it)
        if (it->role == "user") {
            last_user = it->content;
            break;
        }
    // Loads the memory, lists the skills and looks for bash, so it goes through run_blocking. It
    // captures locals by reference, which stay alive because the coroutine waits for it.
    auto gather = [&] {
        PromptInputs p;
        p.chinese = zh;
        p.work_dir = core::fs::display(work_dir);
        p.projects_dir = core::fs::display(projects_root(rt.config_dir));
        p.config_dir = core::fs::display(rt.config_dir);
        p.place = describe_place(zh, s.mode, s.project);
        p.persona_block = memory_block(load_agent_memory(rt.config_dir), zh);
        p.runtime_block = runtime_block(zh, rt, cfg, provider, *base, last_user);
        p.bash = find_bash().has_value();
        return system_prompt(p);
    };
    const std::string prompt = co_await rt.runtime().run_blocking(gather);

    core::http::Client client(rt.runtime());
    TurnInputs in;
    in.runtime = &rt.runtime();
    // The turn gets plain pointers to this local client, the sink and the stop flag. It is awaited
    // to its end below, so none of them goes away while it runs.
    in.client = &client;
    in.connection = ModelConnection{*base, routing::effective_client_key(cfg), routing::public_model_id(provider)};
    in.sink = &sink;
    in.work_dir = work_dir;
    in.config_dir = rt.config_dir;
    // Already ends with the user message that the record phase stored, so the new text is not
    // passed separately.
    in.history = s.messages;
    in.system_prompt = prompt;
    // A copy, as r.taken is tested again after the turn to decide on the note.
    in.pending = r.taken;
    in.stop = &agent.stop_flag();
    in.chinese = zh;
    in.auth_mode = r.auth_mode;
    in.secrets = secrets;
    // Trusted mode skips the probe and leaves the field at its default.
    if (r.auth_mode != AuthMode::Trusted) {
        auto probe = [] { return sandbox_unavailable(); };
        in.sandbox_missing = co_await rt.runtime().run_blocking(probe);
    }
    auto turn = run_agent_turn(std::move(in));
    core::Result<TurnOutcome> outcome = co_await std::move(turn);
    if (!outcome) {
        push_message(s, "assistant", mask_secrets(outcome.error().message, secrets));
        co_return core::Status{};
    }
    if (console) {
        std::fputs("\n", stderr);
        std::fflush(stderr);
    }
    std::string reply = outcome->reply;
    // The turn's first step is taken as the approved command's result. Its note goes above the
    // model's reply, or replaces a blank one.
    if (r.taken && !outcome->steps.empty()) {
        const std::string note = approved_note(zh, outcome->steps.front(), work_dir);
        reply = core::text::trim(reply).empty() ? note : note + "\n\n" + reply;
    }
    // Either a new command that the turn wants confirmed or nothing; the approved one was already
    // taken out in the record phase.
    s.pending = outcome->pending;
    // The steps are moved away here, so the note, which reads the first of them, has to be built
    // earlier.
    push_message(s, "assistant", std::move(reply), {}, std::move(outcome->steps));
    co_return core::Status{};
}

}  // namespace

AuthMode auth_mode_from(const std::optional<std::string>& auth_mode, std::optional<bool> auto_write) {
    if (auth_mode) return parse_auth_mode(*auth_mode);
    return auto_write.value_or(false) ? AuthMode::Auto : AuthMode::Ask;
}

asio::awaitable<core::Result<MeStatus>> handle_agent_input(std::string lang, AgentInput input,
                                                           commands::AppRuntime runtime, AgentInstance& agent,
                                                           StepSink& sink, bool console) {
    const bool zh = lang_is_chinese(lang);
    const stdfs::path config_dir = runtime.config_dir;
    // A send or go-ahead is one run at a time per configuration folder.
    std::optional<core::fs::FileLock> run_lock;
    // Decided on the input as it arrived: a refusal typed as a message is still a SendInput here
    // and needs the lock, while the dismiss action gets through during a run.
    if (!std::holds_alternative<DismissInput>(input)) {
        auto try_lock = [&] { return core::fs::FileLock::try_acquire(config_dir / "me-run.lock"); };
        auto taken = co_await runtime.runtime().run_blocking(try_lock);
        // Two different failures: the lock attempt itself went wrong, or it worked and returned
        // nothing because another run holds the file.
        if (!taken) co_return core::fail(taken.error().message);
        if (!*taken) co_return core::fail(std::string(session_busy_text));
        run_lock = std::move(*taken);
    }
    // Comes after the lock, so a send turned away as busy is never counted. The count drops only
    // when this coroutine ends, so stop_and_wait also waits for the commit.
    const AgentInstance::Run counted(agent);
    auto record = [&] { return record_phase(config_dir, agent.lock(), zh, std::move(input)); };
    core::Result<Recorded> recorded = co_await runtime.runtime().run_blocking(record);
    if (!recorded) co_return core::fail(recorded.error().message);
    if (recorded->answer) co_return std::move(*recorded->answer);

    auto running = run_phase(zh, *recorded, runtime, agent, sink, console);
    core::Status ran = co_await std::move(running);
    if (!ran) co_return core::fail(ran.error().message);

    // run_phase worked on recorded by reference, so this session includes the assistant's message.
    const MeSession run = recorded->session;
    auto commit = [&] { return commit_phase(config_dir, agent.lock(), run); };
    core::Result<MeStatus> status = co_await runtime.runtime().run_blocking(commit);
    co_return status;
}

}  // namespace vorn::agent
