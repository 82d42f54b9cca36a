#pragma once
// Ids that label the log events of one long command run: decimal milliseconds since the
// epoch (0 before it), "-", and the value of one process-wide counter that starts at 0.

#include <string>

namespace vorn::commands {

std::string next_request_id();

}  // namespace vorn::commands
