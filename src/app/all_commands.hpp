#pragma once
// The one list of every subsystem's command registration. The desktop program, the web
// interface and `vorn-cli` build their table here, so all three offer the same commands; a
// new subsystem adds its `register_…_commands` call to all_commands.cpp.

#include "commands/registry.hpp"

namespace vorn::app {

// Registers the commands of every subsystem.
void register_all_commands(commands::CommandRegistry& registry);

// A table with every command registered.
commands::CommandRegistry all_commands();

}  // namespace vorn::app
