#pragma once
// Taking one client over by its profile and giving it back, and the state of a profile on
// this machine.
//
// Apply refuses a profile touching a protected variable before anything is written, hides
// the profile's conflicting variables (clear_vars) from new shells, sets its variables,
// writes the client's own files by its takeover mode (Codex files; WorkBuddy's model list;
// DSH's patch files) and places the console skill into its skill folders. Release deletes our
// entries of those variables (the user's own values show again), gives the client's files
// back, and takes the console skill away when no other takeover is active. Both answer the
// profile's status. Which profiles are active (`active_takeover_ids`) is the caller's record;
// these read it and never change it. All of this is blocking work.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/fs/write_journal.hpp"
#include "core/result.hpp"
#include "routing/records/settings.hpp"
#include "routing/clients/profiles.hpp"
#include "routing/clients/views.hpp"

namespace vorn::takeover {

// Whether `id` is among the active takeovers (ASCII case ignored).
bool takeover_id_active(const routing::AppConfig& cfg, std::string_view id);

// The client's program: nothing without a launch command (blank after trimming); else the
// command on PATH; else the first of its usual install places that is an executable file.
std::optional<std::filesystem::path> detect_cli_path(const routing::TakeoverProfile& profile);
// The trimmed `settings_path` when not blank, else the resolved settings folder as text.
std::optional<std::string> settings_path_text(const routing::TakeoverProfile& profile);
// The folders in "~/.claude/plugins" for a Claude profile (id "claude" or "claude-code", or a
// protocol containing "anthropic"); 0 for others, or when it cannot be listed.
std::uint64_t plugin_count(const routing::TakeoverProfile& profile);

// The profile as the profile list shows it. Without a configuration folder the skills are
// counted in the first of its skill folders that expands.
routing::TakeoverProfileStatus takeover_profile_status(const std::optional<std::filesystem::path>& config_dir,
                                              const routing::AppConfig& cfg, const routing::TakeoverProfile& profile);

// "未找到接管模板：{id}" when the merged list has no such profile. A failure after the first
// variable was written leaves what was done in place.
core::Result<routing::TakeoverProfileStatus> apply_takeover_profile(const std::filesystem::path& config_dir,
                                                                    const routing::AppConfig& cfg, std::string_view id);
struct TakeOverOptions {
    // Asked before each file the step changes (tests: a full disk at a chosen write).
    core::fs::WriteJournal::Probe before_write;
    // Set when the step failed and some change could not be taken back (those files stay
    // changed: the caller keeps its record of the takeover, so that a release gives them back).
    bool* left_changes = nullptr;
};
// The profile's client taken over for `cfg`: the launch scripts written, then the profile
// applied. Every front end that applies a profile runs this step. The launch scripts are
// written first (our own files, they follow the gateway's address); after them all or nothing:
// when a step fails, every file it changed (env.sh and the shell files, the client's files and
// the copies made of them, the console skill, the folders it made) is put back as it was, and
// our own environment with them.
core::Result<routing::TakeoverProfileStatus> take_profile_over(const std::filesystem::path& config_dir,
                                                               const routing::AppConfig& cfg, std::string_view id,
                                                               const TakeOverOptions& options = {});
core::Result<routing::TakeoverProfileStatus> release_takeover_profile(const std::filesystem::path& config_dir,
                                                                      const routing::AppConfig& cfg, std::string_view id);

// "All", as every front end means it (the page's and the tray's uninstall of all clients,
// `vorn-cli env uninstall`, the quit): the takeover list emptied, custom profiles' ids too, and
// the switches with it. The caller saves that, then releases with the configuration from before
// (release_all_takeovers, beside the fixed targets).
void forget_all_takeovers(routing::AppConfig& cfg);

}  // namespace vorn::takeover
