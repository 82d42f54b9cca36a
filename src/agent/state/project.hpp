#pragma once
// Project names and working folders.
//
// The agent works in one place: the configuration folder itself (mode "config") or a project
// folder "projects/<name>" inside it (any other mode). A name is checked and trimmed before it
// names a folder or a chat file; a rejected name stands for the project "default".

#include <filesystem>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace vorn::agent {

using Path = std::filesystem::path;

inline constexpr std::size_t max_project_name_chars = 40;

// True when the text holds a character of the Unicode control category Cc (U+0000..U+001F,
// U+007F..U+009F).
bool has_control_char(std::string_view text);

// The trimmed name, or one of "项目名是空的", "项目名太长了", "项目名不能以点开头",
// "项目名不能带路径", "项目名含有控制字符" (checked in that order).
core::Result<std::string> validate_project_name(std::string_view name);

// The checked name, or "default" when the check rejects it.
std::string project_or_default(std::string_view name);

// True when `mode` selects the configuration folder (exactly "config").
inline bool is_config_mode(std::string_view mode) { return mode == "config"; }

// The folder "projects" of the configuration folder.
Path projects_root(const Path& config_dir);

// The working folder of a place: the configuration folder in mode "config", else
// "projects/<checked name or default>".
Path project_dir(const Path& config_dir, std::string_view mode, std::string_view project);

// As project_dir, creating the folder with its parents ("无法创建工作目录：{system text}");
// in project mode the folder "projects" too (the system's text alone).
core::Result<Path> ensure_work_dir(const Path& config_dir, std::string_view mode, std::string_view project);

}  // namespace vorn::agent
