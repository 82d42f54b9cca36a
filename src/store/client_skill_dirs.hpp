#pragma once
// The skills folders of the client agents (takeover profiles): which folders a profile's skills
// live in, which one receives new skills, how many skills they hold, and the folder a typed
// project or custom path stands for. These are the user's own folders: they are only read
// here, and links in them are followed.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "store/paths.hpp"
#include "store/skill_options.hpp"
#include "store/skill_views.hpp"
#include "routing/clients/profiles.hpp"

namespace vorn::store {

// The profile's settings folder: the trimmed `settings_path` with "~" expanded when it is not
// blank (whether or not it exists), else the first `settings_dirs` entry that expands to an
// existing folder, else nothing.
std::optional<std::filesystem::path> resolve_settings_path(const routing::TakeoverProfile& profile);

// The number of direct sub-folders holding a regular file SKILL.md (0 when unreadable).
std::uint64_t count_skills_in_dir(const std::filesystem::path& folder);

// The profile's existing skills folders, each once: its own `skill_dirs`, its client's folders,
// its settings folder's "skills", then the OpenCode, Claude Code and Codex extras.
std::vector<std::filesystem::path> client_skill_dirs(const routing::TakeoverProfile& profile);
std::uint64_t profile_skill_count(const routing::TakeoverProfile& profile);

// The first of `client_skill_dirs`, else the client's first skills folder
// ("无法解析 Agent 技能目录").
core::Result<std::filesystem::path> primary_skill_dir(const routing::TakeoverProfile& profile);

// The profile of the merged list whose id equals `agent_id` ignoring ASCII case, else
// "未找到 Agent：{id}".
core::Result<routing::TakeoverProfile> find_skill_agent(const std::filesystem::path& config_dir,
                                                        std::string_view agent_id);
// `primary_skill_dir` of that profile.
core::Result<std::filesystem::path> agent_skill_dir(const std::filesystem::path& config_dir, std::string_view agent_id);

// The skills folder of an agent id as a mount record names it: Claude Code's and Codex's where
// the options place them, any other agent's in the configuration folder.
core::Result<std::filesystem::path> recorded_agent_skills_dir(const StorePaths& paths, const SkillOptions& options,
                                                              std::string_view agent);

// The text a mount target folder is recorded and compared by: its canonical path, the path as
// written when it cannot be resolved.
std::string target_key(const std::filesystem::path& root);

// A typed project or custom folder: a path whose last folder is named "skills" (any case)
// itself, anything else its ".claude/skills". Nothing to resolve: "路径无效".
core::Result<std::filesystem::path> custom_mount_dir(std::string_view text);

// One row per profile of the merged list, in its order; a profile without a skills folder is
// left out.
std::vector<SkillAgent> list_skill_agents(const std::filesystem::path& config_dir);

}  // namespace vorn::store
