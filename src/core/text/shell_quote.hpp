#pragma once
// Quoting values for POSIX shell scripts.

#include <string>
#include <string_view>

namespace vorn::core::text {

// `s` as one shell word in single quotes, every "'" written as '\'' ("it's" gives 'it'\''s').
// Inside single quotes the shell takes every byte literally, so any text without NUL is safe.
std::string shell_single_quote(std::string_view s);

}  // namespace vorn::core::text
