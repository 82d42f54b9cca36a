#pragma once
// The mark of a folder the store placed: every folder it puts into a client's (or a custom)
// skills folder holds a file ".vorn-mount" whose first line is the skill id. Mounting, unmounting
// and the sweep after a killed run all go by it.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace vorn::store {

inline constexpr std::string_view mount_marker_name = ".vorn-mount";

// The folder is a real folder whose ".vorn-mount" is a regular file naming `skill_id` on its
// first line.
bool carries_mount_marker(const std::filesystem::path& folder, std::string_view skill_id);
// The skill id a real folder's ".vorn-mount" names on its first line (not empty), if any.
std::optional<std::string> mount_marker_id(const std::filesystem::path& folder);

}  // namespace vorn::store
