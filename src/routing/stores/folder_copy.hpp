#pragma once
// Folder trees of skills put in place whole: a recursive copy that never follows a link out of
// its source and leaves version-control metadata behind, a replace through a staging folder
// (the target is the old tree or the new one, never a mixture), removal of a folder that may
// not exist, and the check that a name taken from a repository or a user is one harmless path
// component the file system can hold.

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace vorn::routing {

// Labels the callers pass to `check_path_segment`.
inline constexpr std::string_view skill_id_label = "技能 ID";
inline constexpr std::string_view mount_dir_label = "挂载目录名";
inline constexpr std::string_view repo_id_label = "仓库 ID";

// The longest name one path component may have, in bytes.
inline constexpr std::size_t name_max_bytes = 255;

// Whether an entry of this name is a version-control folder (".git", ".hg", ".svn"; for git
// also the ".git" file of a work tree): a copy never takes it along.
bool is_vcs_metadata(std::string_view name);

// Copies the tree below `source` into `dest` (created with its parents), overwriting files.
// Sub-folders are copied recursively; a link to a file inside the source tree is copied as that
// file; any other link (to a folder, out of the tree, dangling) and special files are refused.
// Version-control metadata (`is_vcs_metadata`) is left out at every depth. The first failure
// ends the copy.
core::Status copy_dir_recursive(const std::filesystem::path& source, const std::filesystem::path& dest);

// Makes `target` a copy of `source`: the copy is built in ".{name}.vorn-stage-{ns}" beside it,
// the old tree moved to ".{name}.vorn-old-{ns}", the stage renamed into place and the old tree
// removed. On failure the old tree is put back; no stage or old folder is left behind.
core::Status replace_dir_staged(const std::filesystem::path& source, const std::filesystem::path& target);

// The name of a working folder beside `name`: ".{name}.{tag}-{stamp}", with `name` cut (at a
// character boundary) so that the whole stays a name the file system can hold.
std::string sibling_name(std::string_view name, std::string_view tag, std::string_view stamp);

// Removes `folder` with everything in it; a folder that does not exist is fine, any other
// failure is reported.
core::Status remove_dir_if_exists(const std::filesystem::path& folder);

// `name` when it is a single plain path component (not blank, not padded, not only dots, no
// "/", "\\", ":" or control characters, at most `name_max_bytes`), else
// "非法{label}：\"{name}\"". A longer name is refused with the limit and only its beginning:
// "非法{label}：超过文件系统允许的 255 字节（共 {n} 字节，开头为 \"{first 40 bytes}\"…）".
core::Result<std::string> check_path_segment(std::string_view name, std::string_view label);

}  // namespace vorn::routing
