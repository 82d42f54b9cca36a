#pragma once
// Folder trees put in place whole: a recursive copy that never follows a link out of its
// source, a replace through a staging folder (the target is the old tree or the new one,
// never a mixture), removal of a folder that may not exist, and the check that a name taken
// from a repository or a user is one harmless path component.

#include <filesystem>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace vorn::routing {

// Labels the callers pass to `check_path_segment`.
inline constexpr std::string_view skill_id_label = "技能 ID";
inline constexpr std::string_view mount_dir_label = "挂载目录名";
inline constexpr std::string_view repo_id_label = "仓库 ID";

// Copies the tree below `source` into `dest` (created with its parents), overwriting files.
// Sub-folders are copied recursively; a link to a file inside the source tree is copied as that
// file; any other link (to a folder, out of the tree, dangling) and special files are refused.
// The first failure ends the copy.
core::Status copy_dir_recursive(const std::filesystem::path& source, const std::filesystem::path& dest);

// Makes `target` a copy of `source`: the copy is built in ".{name}.vorn-stage-{ns}" beside it,
// the old tree moved to ".{name}.vorn-old-{ns}", the stage renamed into place and the old tree
// removed. On failure the old tree is put back; no stage or old folder is left behind.
core::Status replace_dir_staged(const std::filesystem::path& source, const std::filesystem::path& target);

// Removes `folder` with everything in it; a folder that does not exist is fine, any other
// failure is reported.
core::Status remove_dir_if_exists(const std::filesystem::path& folder);

// `name` when it is a single plain path component (not blank, not padded, not only dots, no
// "/", "\\", ":" or control characters), else "非法{label}：\"{name}\"".
core::Result<std::string> check_path_segment(std::string_view name, std::string_view label);

}  // namespace vorn::routing
