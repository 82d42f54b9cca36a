#pragma once
// The takeover's commands: the profile list with apply, release and the drift probe; the
// clients-environment install, uninstall and repair; the profile editing commands, the
// preview and the environment report; the agent scan; and (desktop only) the client launch.
//
// Each copies the configuration under its lock and releases it at once, does its file work on
// the blocking pool with that copy, and edits `active_takeover_ids` (with the three switches)
// under the write lock only for the change itself, before saving.

#include "commands/registry.hpp"

namespace vorn::takeover {

void register_takeover_commands(commands::CommandRegistry& registry);

}  // namespace vorn::takeover
