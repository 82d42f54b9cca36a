#pragma once
// Installing a catalogue skill into the store's staging folder, and uninstalling it. Each call
// writes one outcome event (target "vorn_lib::store::install") and holds the store lock.

#include <filesystem>
#include <string_view>

#include "core/result.hpp"
#include "store/paths.hpp"
#include "store/records.hpp"
#include "store/skill_options.hpp"

namespace vorn::store {

inline constexpr std::string_view install_log_target = "vorn_lib::store::install";

// cache/<repo id>/<relative path>, joined component by component.
// "技能源目录不存在，请先刷新仓库" when nothing is there.
core::Result<std::filesystem::path> skill_source_dir(const StorePaths& paths, std::string_view repo_id,
                                                     std::string_view relative_path);

// Copies the catalogue skill into skills/<id> and records it in staged.json. Errors:
// "非法技能 ID：…", "未找到技能：{id}", "技能源目录不存在，请先刷新仓库", the copy's, the files'.
core::Result<CatalogSkill> install_skill(const StorePaths& paths, std::string_view skill_id,
                                         const SkillOptions& options = {});

// Drops the record and skills/<id>, then unmounts both clients (a failure of that is only
// logged: "unmount during uninstall failed").
core::Status uninstall_skill(const StorePaths& paths, std::string_view skill_id, const SkillOptions& options = {});

}  // namespace vorn::store
