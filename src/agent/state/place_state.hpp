#pragma once
// Where the agent works ("me-place.json") and the state of that place, loaded with its chat,
// saved, and switched to another place; the one-time carry-over of the older single file
// "me-session.json".
//
// The project read from a file is the checked, trimmed name (or "default"), so the place, its
// chat file and its working folder always agree; a missing, unreadable or unparsable
// "me-place.json" gives "project" / "default". Callers hold the agent lock.

#include <filesystem>
#include <string>
#include <string_view>

#include "agent/state/records.hpp"
#include "core/result.hpp"

namespace vorn::agent {

inline constexpr std::string_view switch_note_zh = "换了地方，刚才那条先不执行。";
inline constexpr std::string_view switch_note_en = "I switched folders, so I did not run that.";

// The state of the place last opened; never fails.
MeSession load_agent_state(const std::filesystem::path& config_dir);

// Writes "me-place.json", then (only when that worked) the place's chat file.
core::Status save_agent_state(const std::filesystem::path& config_dir, const MeSession& state);

// Drops a pending command with the switch note, saves the old place (its error ends the switch
// there), then moves to `mode` ("config" exactly, else "project") and, in project mode, to
// `project` when it passes the name check, and loads that place's chat.
core::Status switch_agent_place(MeSession& state, const std::filesystem::path& config_dir, std::string_view mode,
                                std::string_view project, bool chinese);

// "应用配置目录里" / "the app config directory" for mode "config"; else "项目「p」里" /
// "project \"p\"".
std::string describe_place(bool chinese, std::string_view mode, std::string_view project);

// True when the text is a readable "me-place.json".
bool is_place_file(std::string_view text);

}  // namespace vorn::agent
