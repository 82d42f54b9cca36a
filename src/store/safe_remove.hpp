#pragma once
// The one recursive delete of the store: a plain name below a root folder we own.

#include <filesystem>
#include <string_view>

#include "core/result.hpp"

namespace vorn::store {

// Deletes `root/name`: `name` must be one plain path component (label for its message:
// "非法{label}：…"); the root is taken canonically, so the deleted entry's canonical parent is
// the root itself. A link there is unlinked (never followed), a folder removed with
// everything below it (links inside removed, not followed), a missing entry is fine, as is a
// missing root.
core::Status remove_below(const std::filesystem::path& root, std::string_view name, std::string_view label);

}  // namespace vorn::store
