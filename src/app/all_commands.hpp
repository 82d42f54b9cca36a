#pragma once
// The one list of every subsystem's command registration. The desktop program, the web
// interface and `vorn-cli` build their table here, so all three offer the same commands; a
// new subsystem adds its `register_…_commands` call to all_commands.cpp.

#include <memory>

#include "commands/registry.hpp"

namespace vorn::agent {
class AgentInstance;
}

namespace vorn::app {

// Registers the commands of every subsystem; the agent's act for `agent`.
void register_all_commands(commands::CommandRegistry& registry, std::shared_ptr<agent::AgentInstance> agent);

// A table with every command registered, the agent's acting for `agent`.
commands::CommandRegistry all_commands(std::shared_ptr<agent::AgentInstance> agent);
// The same with an agent instance of the table's own.
commands::CommandRegistry all_commands();

}  // namespace vorn::app
