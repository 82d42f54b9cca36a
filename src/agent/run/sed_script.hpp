#pragma once
// What a sed script does, as far as the approval screen needs to know: whether it only selects
// and prints lines, and whether it runs commands (the "e" command and the "e" flag of "s").

#include <string>
#include <string_view>
#include <vector>

namespace vorn::agent {

// True for scripts made only of addresses (and ranges of them) and the commands p, q, d, =.
bool sed_script_reads(std::string_view script);

struct SedScriptUse {
    bool understood = true;          // false: a form not read here
    bool runs_pattern_space = false; // "e" without a command, or the "e" flag of "s"
    std::vector<std::string> runs;   // the commands of "e COMMAND"
};

SedScriptUse sed_script_use(std::string_view script);

}  // namespace vorn::agent
