#pragma once
// Starting the desktop program at log-in: the Desktop Entry "vorn.desktop" in the user's
// autostart folder ($XDG_CONFIG_HOME/autostart when that is an absolute path, else
// ~/.config/autostart).

#include <filesystem>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace vorn::core::os {

// One argument of a Desktop Entry's Exec value, as it is written in the file: in double quotes,
// with '"', '`', '$' and '\' escaped by a backslash and '%' doubled, then the backslashes of
// that escaped again for the string value (with \n, \t, \r for those characters).
std::string desktop_exec_argument(std::string_view arg);

// The text of vorn.desktop starting `exe_path` (shown as UTF-8, U+FFFD for other bytes).
std::string autostart_entry_text(const std::filesystem::path& exe_path);

// The path of vorn.desktop. Fails when there is no home folder and no usable XDG_CONFIG_HOME.
core::Result<std::filesystem::path> autostart_entry_path();

// Enabled: writes vorn.desktop (its folder created when missing). Disabled: removes it; a missing
// file is success. Failure: "开机启动注册失败" with the cause.
core::Status write_autostart_entry(bool enabled, const std::filesystem::path& exe_path);

}  // namespace vorn::core::os
