#pragma once
// Opening folders, files and addresses for the user, and starting programs in a terminal or an
// editor. Every program is started detached (its own session, standard streams on /dev/null),
// by argv, never through a shell, and never awaited.

#include <filesystem>
#include <string_view>

#include "core/result.hpp"

namespace vorn::core::os {

// Opens `target` with the desktop's opener: `xdg-open` with one argument, an "http://" or
// "https://" text as it is given, anything else as its absolute path (so it never begins with
// "-"). Fails with the start's error and the system's cause.
core::Status open_in_explorer(const std::filesystem::path& target);

// Opens `path` in the editor named by `command`: the command split at white space, the
// absolute path appended as the last argument. A blank command opens the path with
// open_in_explorer. Failure to start: "无法启动编辑器" with the cause.
core::Status open_with_editor(std::string_view command, const std::filesystem::path& path);

// Runs `program` in a new terminal window ("x-terminal-emulator -e PROGRAM") in `work_dir`.
core::Status start_in_new_console(const std::filesystem::path& program, const std::filesystem::path& work_dir);

}  // namespace vorn::core::os
