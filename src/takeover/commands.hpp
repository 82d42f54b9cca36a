#pragma once
// The takeover's commands: the profile list with apply, release and the drift probe; the
// clients-environment install, uninstall and repair; the profile editing commands, the
// preview and the environment report; the agent scan; and (desktop only) the client launch.
//
// Each copies the configuration under its lock and releases it at once, does its file work on
// the blocking pool with that copy, and edits `active_takeover_ids` (with the three switches)
// under the write lock only for the change itself, before saving.

#include "commands/registry.hpp"
#include "routing/clients/views.hpp"

namespace vorn::takeover {

namespace asio = boost::asio;

void register_takeover_commands(commands::CommandRegistry& registry);

// The body of `install_clients_env`: a gateway made sure of (started when `auto_start`), the
// ids of `target` ("claude", "codex" or "all") added and saved, then the clients taken over
// for the configured port. Answers the configuration it applied.
asio::awaitable<core::Result<routing::AppConfig>> install_clients(commands::AppRuntime rt, std::string target,
                                                                  bool auto_start);

// What an install did: the configuration it applied (at the gateway's live address) and the
// clients' report the takeover gave.
struct ClientsInstalled {
    routing::AppConfig applied;
    routing::ClientsEnvReport report;
};

// install_clients without the gateway step, for a caller that made sure of its gateway its own
// way: the ids saved, the clients taken over for where the folder's gateway answers.
asio::awaitable<core::Result<ClientsInstalled>> record_and_install_clients(commands::AppRuntime rt, std::string target);

// The body of `apply_takeover_profile` after the gateway step: the id recorded before the
// client's files change, the profile applied for where the folder's gateway answers, and the
// record taken out again when the apply fails having left nothing behind. Answers the
// profile's status after the change.
asio::awaitable<core::Result<routing::TakeoverProfileStatus>> record_and_apply_profile(commands::AppRuntime rt,
                                                                                       std::string id);

// The body of `uninstall_clients_env`: the ids of `target` removed (all of them for "all")
// and saved, then the takeover released; "all" releases every takeover that was in force
// (release_all_takeovers) and fails, after all of it was done, with what could not be given
// back ("；" between). Answers the configuration it released for.
asio::awaitable<core::Result<routing::AppConfig>> uninstall_clients(commands::AppRuntime rt, std::string target);

}  // namespace vorn::takeover
