#pragma once
// File reads, kinds (without following links), removal, and keeping unreadable files aside.

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

namespace vorn::core::fs {

using Path = std::filesystem::path;

// The operating-system failure as an error ("core/result.hpp"), which file errors carry as
// their cause.
using core::os_error;
// A path as text for messages (ill-formed UTF-8 replaced by U+FFFD).
std::string display(const Path& p);

// The whole file. Errors carry the system's text (a folder gives "Is a directory (os error 21)").
Result<std::string> read_file(const Path& p);
// As read_file; a file of more than `limit` bytes is an error ("file is larger than {limit} bytes").
Result<std::string> read_file_limited(const Path& p, std::size_t limit);
// As read_file, but a missing file (or a missing folder on the way) is nullopt, not an error.
Result<std::optional<std::string>> read_file_if_exists(const Path& p);
// For the user's files that we read to edit (shell start-up files, clients' settings): as
// read_file and read_file_if_exists, but what is there and is neither a regular file nor a
// folder (links followed: a named pipe, a device, a socket) is refused with
// "{path} 不是普通文件（命名管道、设备或套接字），已拒绝读取", checked before it is opened and
// again on the open file, which is opened without blocking.
Result<std::string> read_plain_file(const Path& p);
Result<std::optional<std::string>> read_plain_file_if_exists(const Path& p);
// The file as UTF-8 text; other bytes are an error ("stream did not contain valid UTF-8").
Result<std::string> read_text(const Path& p);
// Whether `p` is a regular file (not a link) holding exactly `bytes`: writing them there would
// change nothing. A file that cannot be read does not.
bool holds_exactly(const Path& p, std::string_view bytes);

enum class Kind { Missing, File, Folder, Symlink, Other };
// What is at `p` itself (a link is reported as a link, never followed). A missing path, or one
// whose folder is missing, is Kind::Missing; other failures (permission) are errors.
Result<Kind> kind_of(const Path& p);
Result<Path> read_link(const Path& p);
// A regular file (links followed) that this process may execute, whatever its name.
bool is_executable_file(const Path& p);
// Permission bits (07777) of `p`, following links.
Result<mode_t> file_mode(const Path& p);

// The entries of a folder in listing order; a folder that cannot be listed has none, and the
// listing stops at an entry that cannot be read.
std::vector<Path> folder_entries(const Path& folder);

// Creates `p` and every missing parent; an existing folder is fine.
Status create_folders(const Path& p);
// Removes a file or link (not followed); a missing one is fine.
Status remove_file(const Path& p);
// Removes a folder and everything below it (links are removed, not followed); a missing one
// is fine. Any other failure is an error.
Status remove_folder(const Path& p);

namespace test_hooks {
// Makes remove_file and remove_folder of exactly `path` fail with EACCES (nullopt: none). For
// tests only (they run as root, where permissions would not stop a removal).
void fail_removal_of(std::optional<Path> path);
}  // namespace test_hooks

// Moves an unreadable file out of the way to "<name>.corrupt-<UTC time>" (a numbered suffix
// when that name is taken; nothing is overwritten) and returns the new path.
Result<Path> move_aside_corrupt(const Path& p);

}  // namespace vorn::core::fs
