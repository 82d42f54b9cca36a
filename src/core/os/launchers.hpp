#pragma once
// The two launch scripts that start Claude Code or Codex against the gateway, and what counts
// as a program the user can run.

#include <filesystem>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace vorn::core::os {

inline constexpr std::string_view kClaudeLauncherFile = "claude-vorn.sh";
inline constexpr std::string_view kCodexLauncherFile = "codex-vorn.sh";

// The scripts' texts (LF line ends, every value single-quoted). `base_url` is the gateway's
// address without a trailing slash.
std::string claude_launcher_text(std::string_view base_url, std::string_view auth_token);
std::string codex_launcher_text(std::string_view base_url, std::string_view auth_token);

// Writes both scripts into `dir` (mode 0700), which must exist: it is not created. The first
// failure is returned with the system's cause, and the second file is then not written.
core::Status write_client_launchers(const std::filesystem::path& dir, std::string_view base_url,
                                    std::string_view auth_token);

}  // namespace vorn::core::os
