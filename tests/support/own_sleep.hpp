#pragma once
// A `sleep` command line no other process on the machine runs: tests that look for their
// running command with pgrep (or end it by its command line) find only their own, while the
// suites of this checkout or another run beside them.

#include <unistd.h>

#include <string>
#include <string_view>

namespace vorn::test {

// "sleep <whole>.<this process's id><tag>": the same length of time for every process give or
// take a fraction of a second, the text unique to this process and tag.
inline std::string own_sleep(std::string_view whole, std::string_view tag) {
    return "sleep " + std::string(whole) + "." + std::to_string(::getpid()) + std::string(tag);
}

// The pgrep pattern that matches exactly that command's own process.
inline std::string own_sleep_pattern(const std::string& command) { return "^" + command + "$"; }

}  // namespace vorn::test
