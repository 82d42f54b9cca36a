#pragma once
// The tray's image: a 32 by 32 RGBA PNG built into the program, written out as a file for the
// indicator (which takes icons by path).

#include <filesystem>
#include <string_view>

#include "core/result.hpp"

namespace vorn::desktop {

// The PNG's bytes.
std::string_view tray_icon_png();

// Writes the image as "<folder>/icons/vorn-tray.png" (folders created owner-only, the file
// replaced whole); its path, or the failure.
core::Result<std::filesystem::path> write_tray_icon(const std::filesystem::path& folder);

}  // namespace vorn::desktop
