#pragma once
// Limits of this process.

#include <cstdint>

#include "core/result.hpp"

namespace vorn::core::process {

// Raises the soft limit on open files towards `wanted`, as far as the hard limit allows; a
// soft limit already at or above `wanted` is left as it is. Returns the soft limit in force
// afterwards. The gateway calls it at start so that many concurrent streams (each holding a
// client and an upstream socket) fit.
Result<std::uint64_t> raise_open_file_limit(std::uint64_t wanted = 65536);

}  // namespace vorn::core::process
