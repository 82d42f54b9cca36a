#pragma once
// The five operations behind the agent's place and chat commands. Each takes the agent lock it
// is given (its instance's), loads the state of the configuration folder, changes it, builds
// the status, saves the state (also after a failed change; a failed save wins) and answers the
// status or the error.
// Blocking: run them on the blocking pool.

#include <filesystem>
#include <optional>
#include <string_view>

#include "agent/state/agent_lock.hpp"
#include "agent/state/records.hpp"
#include "core/result.hpp"

namespace vorn::agent {

// The language flag of a command's "lang" argument: Chinese when the argument (absent means
// "zh"), trimmed and lower-cased, has at least two characters and begins with "zh".
bool lang_is_chinese(std::optional<std::string_view> lang);

// The status of a state: the working folder is created first (a failure is ignored), the
// projects folder listed afresh (folders with valid UTF-8 names that pass the name check, in
// ascending byte order; an unreadable folder gives none).
MeStatus build_status(const std::filesystem::path& config_dir, const MeSession& state);

core::Result<MeStatus> me_status(const std::filesystem::path& config_dir, AgentLock& lock);

// Mode exactly "config" goes to the configuration folder (the project is kept); any other mode
// goes to `project` when given and valid, else stays on the current project.
core::Result<MeStatus> me_set_place(const std::filesystem::path& config_dir, std::string_view mode,
                                    std::optional<std::string_view> project, bool chinese,
                                    AgentLock& lock);

// Checks the name first (its message, before the lock is taken), then goes to that project.
core::Result<MeStatus> me_create_project(const std::filesystem::path& config_dir, std::string_view name,
                                         bool chinese, AgentLock& lock);

core::Result<MeStatus> me_clear(const std::filesystem::path& config_dir, AgentLock& lock);

// Removes the last exchange (an assistant message and the user message before it, or a lone
// last user message) and the pending command.
core::Result<MeStatus> me_truncate_last_turn(const std::filesystem::path& config_dir,
                                             AgentLock& lock);

}  // namespace vorn::agent
