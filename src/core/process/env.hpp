#pragma once
// The program's own environment as it reaches its children: the environment it started with,
// changed by a process-wide overlay of set and unset names. glibc's environment is not safe to
// change while threads run, so nothing calls setenv or unsetenv after start-up; a change of our
// own environment goes here, and every child of run() and spawn_detached() receives it.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vorn::core::process {

// `name` is `value` for process_env and for every child started from now on.
void set_process_env(std::string_view name, std::string_view value);
// `name` is absent for process_env and for every child started from now on.
void unset_process_env(std::string_view name);
// The overlay forgets `name`: the value the program started with shows again.
void forget_process_env(std::string_view name);

// The overlay's value of `name` when it holds one (set or unset), else the environment the
// program started with.
std::optional<std::string> process_env(std::string_view name);

// Our whole environment, name to value: the one the program started with, changed by the
// overlay.
std::map<std::string, std::string> process_environment();

// The overlay's entries in name order (a value: set; nullopt: unset).
std::vector<std::pair<std::string, std::optional<std::string>>> process_env_overlay();

namespace test_hooks {
// Empties the overlay. For tests only.
void clear_process_env_overlay();
}  // namespace test_hooks

}  // namespace vorn::core::process
