#pragma once
// The local skill library from the clients' side: the staged skills with where they are
// mounted, skills authored here ("local__<slug>"), and copies of chosen skills placed into
// chosen agents' skills folders or a project or custom folder, and taken out again.
//
// Placements follow the mount marker rule of mount.hpp. Mounts and unmounts run pair by pair;
// the first error ends the run and what was done before it stays done (placed and saved).

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "core/time/clock.hpp"
#include "store/paths.hpp"
#include "store/skill_views.hpp"

namespace vorn::store {

inline constexpr std::string_view local_repo_id = "local";

// The id's slug of a skill name: ASCII letters lower-cased, digits kept, white space, "-" and
// "_" as one "-", everything else dropped, "-" trimmed at both ends (may be empty).
std::string local_skill_slug(std::string_view name);

// The SKILL.md of a new local skill.
std::string local_skill_md(std::string_view name);

// Every staged skill with its SKILL.md's review, sorted by lower-cased name. `config_dir`
// holds the takeover profiles whose names the mounted agents show.
core::Result<std::vector<SkillView>> list_local_skills(const StorePaths& paths, const std::filesystem::path& config_dir);

// Creates skills/local__<slug> with its SKILL.md and stages it. Errors: "技能名称不能为空",
// "本地技能已存在：{id}", the file system's.
core::Result<SkillView> create_local_skill(const StorePaths& paths, std::string_view name,
                                           const core::time::Clock& clock = core::time::system_clock());

// Places every skill into every agent's skills folder (skill then agent), then into the custom
// folder; answers the number of placements. Errors: "请至少选择一个技能",
// "请选择 Agent，或填写项目/自定义目录", "非法技能 ID：…", "技能未入库：{id}",
// "本地技能目录不存在，请重新安装：{id}", "未找到 Agent：{id}", "路径无效", the marker refusal.
core::Result<std::uint64_t> mount_skills(const StorePaths& paths, const std::filesystem::path& config_dir,
                                         const std::vector<std::string>& skill_ids,
                                         const std::vector<std::string>& agent_ids,
                                         std::optional<std::string_view> custom_path,
                                         const core::time::Clock& clock = core::time::system_clock());

// Takes the skills out of the agents' folders and the custom folder (our folders only) and the
// records; answers the number of mounts removed (a pair never mounted counts nothing).
core::Result<std::uint64_t> unmount_skills(const StorePaths& paths, const std::filesystem::path& config_dir,
                                           const std::vector<std::string>& skill_ids,
                                           const std::vector<std::string>& agent_ids,
                                           std::optional<std::string_view> custom_path);

}  // namespace vorn::store
