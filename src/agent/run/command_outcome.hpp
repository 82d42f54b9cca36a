#pragma once
// What running one agent command gave: the (already cut) output, the exit code when the
// command ended by itself, whether the output was cut or the command was stopped (its process
// group then got SIGKILL), and the signal that ended it when something else did.

#include <cstdint>
#include <optional>
#include <string>

namespace vorn::agent {

struct CommandOutcome {
    std::string output;
    std::optional<std::int32_t> exit_code;
    bool truncated = false;
    bool timed_out = false;
    std::optional<int> signal;
    bool operator==(const CommandOutcome&) const = default;
};

}  // namespace vorn::agent
