#pragma once
// Writing the agent's files (place, chats, memory) in the configuration folder.
//
// The desktop program and vorn-cli write the same files, so every write goes through the
// atomic replace (a unique temporary name, fsync, rename). New files are owner-only (0600):
// stored command output can hold private data; a folder this creates for the chats is 0700.
// A file that is there but cannot be read as its record is moved aside to
// "<name>.corrupt-<time>" before it is replaced, so a damaged chat is never lost silently.

#include <filesystem>
#include <string_view>

#include "core/result.hpp"

namespace vorn::agent {

// True when the text is a valid file of the record being written.
using FileCheck = bool (*)(std::string_view text);

// Creates `folder` (mode 0700) with its missing parents; an existing folder is fine.
// Errors: the system's text.
core::Status ensure_private_folder(const std::filesystem::path& folder);

// Replaces `target` with `bytes`. Its folder must exist or is created (0700 when `private_folder`).
// Errors: the system's text of creating the folder or of moving a damaged file aside, or the
// atomic replace's texts ("无法写入临时文件 …", "无法替换 …") with the system's text as cause.
core::Status write_agent_file(const std::filesystem::path& target, std::string_view bytes, FileCheck readable,
                              bool private_folder = false);

}  // namespace vorn::agent
