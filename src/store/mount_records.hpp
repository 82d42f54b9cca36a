#pragma once
// The mount records of mounted.json: the old per-client fields and the map per agent kept
// consistent, where a skill is mounted, and the mount target a user names.
//
// Agent ids compare ignoring ASCII case, except lookups of map keys, which are exact. The
// Claude aliases are "claude" and "claude-code". `agents` values are folder names in the
// agent's skills folder; `custom_paths` maps a target folder's canonical path text to the
// folder name placed in it.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/records.hpp"

namespace vorn::store {

enum class MountTarget { Claude = 0, Codex = 1, Both = 2 };

// Absent, or anything but "claude" / "codex" (trimmed, lower-cased): Both.
MountTarget parse_mount_target(std::optional<std::string_view> text);

inline constexpr std::string_view claude_agent_id = "claude-code";
inline constexpr std::string_view codex_agent_id = "codex";

// Sets the agent's folder (and the old fields of Claude Code and Codex).
void set_agent_folder(MountedSkillRecord& record, std::string_view agent_id, std::string_view folder);
// Drops the agent's entries (for a Claude alias every Claude alias, and the old fields).
void remove_agent(MountedSkillRecord& record, std::string_view agent_id);
void set_custom_path(MountedSkillRecord& record, std::string_view target, std::string_view folder);
void clear_custom_path(MountedSkillRecord& record, std::string_view target);

// The agents the skill is mounted into: the `agents` keys, "claude-code" for the old Claude
// fields, "codex" for `codex_folder`; byte order, case-insensitive neighbours dropped.
std::vector<std::string> mounted_agent_ids(const MountedSkillRecord& record);
// No agent and no custom folder.
bool is_unmounted(const MountedSkillRecord& record);
// The folder of the Claude Code mount: `claude_folder`, `folder_name`, agents["claude-code"],
// agents["claude"].
std::optional<std::string> claude_folder_of(const MountedSkillRecord& record);
// `codex_folder`, else agents["codex"].
std::optional<std::string> codex_folder_of(const MountedSkillRecord& record);
// The folder recorded for an agent: the older per-client entries for Codex and Claude Code,
// else the `agents` entry whose key equals the id ignoring ASCII case.
std::optional<std::string> agent_folder_of(const MountedSkillRecord& record, std::string_view agent_id);

struct SkillMountFlags {
    bool mounted_claude = false;
    bool mounted_codex = false;
    bool mounted = false;
    bool operator==(const SkillMountFlags&) const = default;
};
SkillMountFlags skill_mount_flags(const MountedMeta& meta, std::string_view skill_id);

}  // namespace vorn::store
