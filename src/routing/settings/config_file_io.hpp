#pragma once
// File operations of the settings file, kept behind these few calls so that they move to the
// shared file layer in one place.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace vorn::routing::settings::detail {

// The whole file, or the errno of the failure (ENOENT for a missing file).
struct FileText {
    std::optional<std::string> text;
    int error = 0;
};
FileText read_file(const std::filesystem::path& path);

// The operating system's text for an errno value.
std::string os_error_text(int error);

// Replaces `path` with `text` so that the file is either the old or the new one, never a
// part: a temporary file in the same folder (owner-only, or the target's mode), flushed,
// renamed over the target; a hard-link backup of the target is held while it happens and
// removed afterwards. No temporary file is left behind.
core::Status replace_file(const std::filesystem::path& path, std::string_view text);

// Moves a file that cannot be used out of the way, to "<name>.corrupt-<UTC time>"; returns
// the new path.
core::Result<std::filesystem::path> set_aside(const std::filesystem::path& path);

// The newest "<name>.vorn-<pid>.backup" beside `path`, if any.
std::optional<std::filesystem::path> newest_backup(const std::filesystem::path& path);

}  // namespace vorn::routing::settings::detail
