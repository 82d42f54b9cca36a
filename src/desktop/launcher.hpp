#pragma once
// The launcher's check of an address a page asks to open: "mailto:", "tel:", "http://" or
// "https://" (case-sensitive), then an ASCII word character (letter, digit, underscore), then
// at least one more character that is not a line feed. Admitted addresses open through
// `xdg-open`, the address its one argument.

#include <string_view>

#include "core/result.hpp"

namespace vorn::desktop {

bool launcher_admits(std::string_view address);

// Opens an admitted address with the desktop's default handler (`xdg-open`, not waited for).
core::Status open_with_default_handler(std::string_view address);

}  // namespace vorn::desktop
