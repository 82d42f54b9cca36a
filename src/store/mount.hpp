#pragma once
// Mounting staged skills into client agents' skills folders, and taking them out again.
//
// Every folder the store places into a client's (or a custom) skills folder carries its marker
// ("store/mount_marker.hpp"). A mount replaces an existing folder only when it carries the
// marker of the same skill; an unmount deletes a folder only when it carries it. Every
// operation that changes mounted.json holds the store lock.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "store/mount_marker.hpp"
#include "store/mount_records.hpp"
#include "store/paths.hpp"
#include "store/records.hpp"
#include "store/skill_options.hpp"

namespace vorn::store {

// The part of the record's relative path after its last "/".
std::string relative_path_leaf(const StagedSkillRecord& record);
// The leaf when it is a plain folder name, else the checked skill id ("非法技能 ID：…").
core::Result<std::string> mount_folder_name(std::string_view skill_id, const StagedSkillRecord& record);

// Copies `source` to `skills_dir/name` with the marker of `skill_id`, through a working folder
// ".{name}.vorn-stage-{ns}" beside it that holds the marker before anything else (the old tree
// is moved to ".{name}.vorn-old-{ns}" while the new one takes its place). An existing entry there
// that is not our mount of this skill: "目标目录已存在且不是 VORN 挂载的该技能：{path}", nothing
// changed. Errors: "非法挂载目录名：…", the copy's.
core::Status copy_into_agent_dir(const std::filesystem::path& source, const std::filesystem::path& skills_dir,
                                 std::string_view name, std::string_view skill_id, const SkillOptions& options = {});
// Deletes `skills_dir/name` when it carries the marker of `skill_id`; anything else there is
// left in place with the WARN "mounted folder is not ours; left in place". A missing folder
// is fine.
core::Status remove_agent_folder(const std::filesystem::path& skills_dir, std::string_view name,
                                 std::string_view skill_id);

// Copies the staged skill into Claude Code and/or Codex and records it. Every target is checked
// before anything is copied; each is recorded before its copy is placed, and a copy that fails
// takes back what this mount added. Errors:
// "技能未安装到暂存区：{id}", "暂存目录不存在，请重新安装", the copy's (nothing saved then).
core::Result<CatalogSkill> mount_skill(const StorePaths& paths, std::string_view skill_id, MountTarget target,
                                       const SkillOptions& options = {});
// After the staged copy of `skill_id` was renewed: every copy its mount record names (Claude
// Code, Codex, other agents, custom folders) is replaced by the staged copy, each folder whole.
// A copy that is gone is forgotten (WARN "mounted copy is gone; record dropped"). A copy that
// cannot be replaced (no longer ours, or the copy fails) stays as it is and is forgotten too,
// so the store never calls it current; the result lists those as "{path}（{cause}）". An error
// only when mounted.json cannot be read or written. The caller holds the store lock.
core::Result<std::vector<std::string>> refresh_mounted_copies(const StorePaths& paths, std::string_view skill_id,
                                                              const SkillOptions& options = {});
// The error that names the copies left behind:
// "技能已重新安装，但以下挂载副本未能更新，已取消其挂载记录：{copy}；{copy}…".
core::Error copies_left_behind(const std::vector<std::string>& copies);

// Removes the client copies (ours only) and the record's entries. "技能未挂载：{id}".
core::Status unmount_skill(const StorePaths& paths, std::string_view skill_id, MountTarget target,
                           const SkillOptions& options = {});

// The folder `store_open_skill` opens: the staged copy, or the Claude Code / Codex copy.
core::Result<std::filesystem::path> resolve_skill_open_path(const StorePaths& paths, std::string_view skill_id,
                                                            bool staged, std::optional<std::string_view> client,
                                                            const SkillOptions& options = {});

}  // namespace vorn::store
