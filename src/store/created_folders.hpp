#pragma once
// The folders of the user's home that this program created itself (skill folders of clients,
// and their parents when those were missing too), noted in "created-folders.txt" of the
// configuration folder, one absolute path a line. They go again once nothing but our own files
// would be left in them, and they never make a client count as installed
// ("store/our_folders.hpp").

#include <filesystem>
#include <string>
#include <vector>

#include "core/result.hpp"

namespace vorn::store {

// `folder` and each of its parents that does not exist, the deepest first.
std::vector<std::filesystem::path> missing_folders(const std::filesystem::path& folder);

// Notes folders that were just created (the list of missing_folders, taken before).
void note_created_folders(const std::vector<std::filesystem::path>& folders);

// Whether `folder` is one we created (and have not removed since).
bool created_by_us(const std::filesystem::path& folder);

// Removes `folder`, then each parent in turn, for as long as each is one we created and is
// empty; each removed folder is forgotten. Failures are skipped.
void remove_created_if_empty(const std::filesystem::path& folder);

}  // namespace vorn::store
