#pragma once
// The configuration's record of the clients taken over: the list `active_takeover_ids` and
// the three older switches, kept in agreement. Pure functions over the record; callers hold
// the configuration lock. Ids compare ignoring ASCII case.

#include <string_view>

#include "routing/records/settings.hpp"

namespace vorn::routing::settings {

// `claude_takeover_enabled` exactly when the list holds "claude-code", `codex_takeover_enabled`
// exactly when it holds "codex", `auto_takeover_enabled` false. Answers the Codex switch.
bool sync_takeover_flags(AppConfig& cfg);

// Appends `id` as given unless the list holds it already, then rebuilds the switches.
void add_takeover_id(AppConfig& cfg, std::string_view id);

// Removes every entry equal to `id`, then rebuilds the switches.
void remove_takeover_id(AppConfig& cfg, std::string_view id);

// Folds the switches into the list (Claude Code, Codex, then the automatic takeover as Claude
// Code), then rebuilds the switches.
void migrate_takeover_flags(AppConfig& cfg);

}  // namespace vorn::routing::settings
