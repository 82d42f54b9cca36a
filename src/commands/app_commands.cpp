#include "commands/app_commands.hpp"

#include "commands/gateway_commands.hpp"
#include "commands/registry.hpp"
#include "commands/settings_commands.hpp"

namespace vorn::commands {

void register_app_commands(CommandRegistry& registry) {
    register_gateway_commands(registry);
    register_settings_commands(registry);
}

}  // namespace vorn::commands
