/*
 * Connects the updater to the command registry as three desktop commands. Each command reads its
 * settings from the environment when it runs, so no state is kept here between calls. Checking and
 * applying pass a fresh UpdateEnvironment to the update coroutines, while opening the page hands
 * its work to run_blocking.
 */
#include "desktop/update/commands.hpp"

#include "commands/registry.hpp"
#include "core/runtime.hpp"
#include "desktop/update/package.hpp"
#include "desktop/update/update.hpp"

namespace vorn::desktop::update {

namespace {

using commands::CommandCall;

UpdateEnvironment environment_of(const CommandCall& call) {
    UpdateEnvironment env;
    // A bare pointer: the runtime must outlive the update that uses this environment.
    env.runtime = &call.runtime.runtime();
    env.config_dir = call.runtime.config_dir;
    env.settings = update_settings_from_env();
    return env;
}

asio::awaitable<core::Result<routing::UpdateInfo>> check_command(CommandCall call) {
    UpdateEnvironment env = environment_of(call);
    co_return co_await check_app_update(std::move(env));
}

asio::awaitable<core::Status> open_page_command(CommandCall call, std::optional<std::string> url) {
    const std::string page = update_settings_from_env().release_page_url();
    // The lambda borrows url and page, which stay in this coroutine's frame until the awaited
    // result arrives.
    co_return co_await call.runtime.runtime().run_blocking([&] { return open_release_page(url, page); });
}

asio::awaitable<core::Result<routing::UpdateApplyResult>> apply_command(CommandCall call, routing::UpdateInfo info) {
    UpdateEnvironment env = environment_of(call);
    std::shared_ptr<commands::AppHost> host = call.host;
    // The sink holds its own share of the host, so emitting stays valid for as long as the sink is
    // kept; without a host, progress is dropped.
    ProgressSink progress = [host](const routing::UpdateProgress& p) {
        if (host) host->emit(progress_event, core::record::to_value(p));
    };
    co_return co_await apply_app_update(std::move(env), std::move(info), std::move(progress));
}

}  // namespace

void register_update_commands(commands::CommandRegistry& registry) {
    registry.add_desktop("check_app_update", check_command).desktop("allow-update-commands");
    registry.add_desktop("open_app_release_page", open_page_command, commands::opt<std::string>("url")).desktop("allow-update-commands");
    registry.add_desktop("apply_app_update", apply_command, commands::arg<routing::UpdateInfo>("info")).desktop("allow-update-commands");
}

}  // namespace vorn::desktop::update
