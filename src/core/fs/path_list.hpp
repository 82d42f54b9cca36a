#pragma once
// A list file of paths, one a line.

#include <filesystem>
#include <string>
#include <vector>

#include "core/result.hpp"

namespace vorn::core::fs {

// What the file holds, empty lines skipped; none when it is missing or unreadable.
std::vector<std::string> read_path_list(const std::filesystem::path& file);

// Writes the list atomically; an empty list removes the file.
core::Status write_path_list(const std::filesystem::path& file, const std::vector<std::string>& paths);

}  // namespace vorn::core::fs
