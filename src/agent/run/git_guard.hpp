#pragma once
// Git run by the agent's commands runs no program of the repository when it reads: a `git`
// placed first on the command's PATH gives reading subcommands the repository's filter, diff and
// transport drivers switched off and `--no-ext-diff --no-textconv`, and the environment switches
// off the file-system monitor, pagers, editors and signature checks for every git the command
// starts. The command text itself is not changed; the guard only comes before it.

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vorn::agent {

struct GitGuard {
    std::string prelude;  // shell text run before the command (puts the guard first on PATH)
    std::vector<std::pair<std::string, std::optional<std::string>>> env;
};

// Made once per process; without git on PATH, only the environment part.
const GitGuard& git_guard();

}  // namespace vorn::agent
