#include "agent/agent_commands.hpp"

#include "agent/state/agent_lock.hpp"
#include "agent/run/conversation.hpp"
#include "agent/state/place_ops.hpp"
#include "agent/state/place_state.hpp"
#include "agent/state/project.hpp"
#include "core/runtime.hpp"
#include "core/os/open.hpp"

namespace vorn::agent {

namespace {

namespace cmd = commands;
using cmd::arg;
using cmd::CommandCall;
using cmd::opt;

// A conversation action of `agent` with the call's sink.
asio::awaitable<core::Result<MeStatus>> act(CommandCall call, std::shared_ptr<AgentInstance> agent, std::string lang,
                                            AgentInput input) {
    std::unique_ptr<StepSink> sink;
    bool console = !call.host;
    if (call.host) sink = std::make_unique<WindowStepSink>(call.host);
    else sink = std::make_unique<ConsoleStepSink>();
    auto action = handle_agent_input(std::move(lang), std::move(input), call.runtime, *agent, *sink, console);
    core::Result<MeStatus> status = co_await std::move(action);
    co_return status;
}

template <class F>
asio::awaitable<core::Result<MeStatus>> blocking(CommandCall call, F job) {
    core::Result<MeStatus> status = co_await call.runtime.runtime().run_blocking(job);
    co_return status;
}

// A place or chat operation on the caller's configuration folder, run on the blocking pool under
// the agent's lock.
using FolderOperation = core::Result<MeStatus> (*)(const std::filesystem::path& config_dir, AgentLock& lock);

void add_folder_operation(cmd::CommandRegistry& registry, std::string name, std::shared_ptr<AgentInstance> agent,
                          FolderOperation operation) {
    registry.add_desktop(std::move(name), [agent, operation](CommandCall call) -> asio::awaitable<core::Result<MeStatus>> {
        const auto dir = call.runtime.config_dir;
        auto job = [dir, agent, operation] { return operation(dir, agent->lock()); };
        auto run = blocking(std::move(call), job);
        co_return co_await std::move(run);
    }).desktop("allow-me-commands");
}

core::Status open_work_dir(const std::filesystem::path& config_dir, AgentLock& lock) {
    auto state = lock.with(config_dir, [&]() -> core::Result<MePlace> {
        MeSession s = load_agent_state(config_dir);
        return MePlace{s.mode, s.project};
    });
    if (!state) return core::fail(state.error().message);
    auto dir = ensure_work_dir(config_dir, state->mode, state->project);
    if (!dir) return core::fail(dir.error().message);
    std::error_code ec;
    std::filesystem::path canonical = std::filesystem::canonical(*dir, ec);
    if (ec) canonical = *dir;
    auto opened = core::os::open_in_explorer(canonical);
    if (!opened) return core::fail(opened.error().causes.empty() ? opened.error().message : opened.error().causes.front());
    return core::ok();
}

}  // namespace

void WindowStepSink::emit(const StepEvent& event) { host_->emit(step_event_name, core::record::to_value(event)); }

void register_agent_commands(cmd::CommandRegistry& registry, std::shared_ptr<AgentInstance> agent) {
    registry.add_desktop(
        "me_send",
        [agent](CommandCall call, std::string message, std::optional<std::vector<MeImage>> images, std::string lang,
           std::optional<bool> auto_write,
           std::optional<std::string> auth_mode) -> asio::awaitable<core::Result<MeStatus>> {
            AgentInput input = SendInput{std::move(message), std::move(images), auth_mode_from(auth_mode, auto_write)};
            auto action = act(std::move(call), agent, std::move(lang), std::move(input));
            core::Result<MeStatus> status = co_await std::move(action);
            co_return status;
        },
        arg<std::string>("message"), opt<std::vector<MeImage>>("images"), arg<std::string>("lang"),
        opt<bool>("autoWrite"), opt<std::string>("authMode")).desktop("allow-me-commands");
    registry.add_desktop(
        "me_confirm",
        [agent](CommandCall call, std::string lang, std::optional<bool> auto_write,
           std::optional<std::string> auth_mode) -> asio::awaitable<core::Result<MeStatus>> {
            AgentInput input = ConfirmInput{auth_mode_from(auth_mode, auto_write)};
            auto action = act(std::move(call), agent, std::move(lang), std::move(input));
            core::Result<MeStatus> status = co_await std::move(action);
            co_return status;
        },
        arg<std::string>("lang"), opt<bool>("autoWrite"), opt<std::string>("authMode")).desktop("allow-me-commands");
    registry.add_desktop(
        "me_dismiss",
        [agent](CommandCall call, std::string lang) -> asio::awaitable<core::Result<MeStatus>> {
            auto action = act(std::move(call), agent, std::move(lang), AgentInput{DismissInput{}});
            core::Result<MeStatus> status = co_await std::move(action);
            co_return status;
        },
        arg<std::string>("lang")).desktop("allow-me-commands");
    add_folder_operation(registry, "me_status", agent, &me_status);
    registry.add_desktop(
        "me_set_place",
        [agent](CommandCall call, std::string mode, std::optional<std::string> project,
           std::optional<std::string> lang) -> asio::awaitable<core::Result<MeStatus>> {
            const auto dir = call.runtime.config_dir;
            auto job = [dir, agent, mode, project, lang] {
                std::optional<std::string_view> p;
                if (project) p = *project;
                std::optional<std::string_view> l;
                if (lang) l = *lang;
                return me_set_place(dir, mode, p, lang_is_chinese(l), agent->lock());
            };
            auto run = blocking(std::move(call), job);
            co_return co_await std::move(run);
        },
        arg<std::string>("mode"), opt<std::string>("project"), opt<std::string>("lang")).desktop("allow-me-commands");
    registry.add_desktop(
        "me_create_project",
        [agent](CommandCall call, std::string name, std::optional<std::string> lang) -> asio::awaitable<core::Result<MeStatus>> {
            const auto dir = call.runtime.config_dir;
            auto job = [dir, agent, name, lang] {
                std::optional<std::string_view> l;
                if (lang) l = *lang;
                return me_create_project(dir, name, lang_is_chinese(l), agent->lock());
            };
            auto run = blocking(std::move(call), job);
            co_return co_await std::move(run);
        },
        arg<std::string>("name"), opt<std::string>("lang")).desktop("allow-me-commands");
    add_folder_operation(registry, "me_clear", agent, &me_clear);
    add_folder_operation(registry, "me_truncate_last_turn", agent, &me_truncate_last_turn);
    registry.add_desktop("me_open_dir", [agent](CommandCall call) -> asio::awaitable<core::Status> {
        const auto dir = call.runtime.config_dir;
        auto job = [dir, agent] { return open_work_dir(dir, agent->lock()); };
        core::Status opened = co_await call.runtime.runtime().run_blocking(job);
        co_return opened;
    }).desktop("allow-me-commands");
    registry.add_desktop("me_stop", [agent](CommandCall) -> asio::awaitable<core::Status> {
        agent->stop();
        co_return core::ok();
    }).desktop("allow-me-commands");
}

}  // namespace vorn::agent
