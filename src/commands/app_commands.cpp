#include "commands/app_commands.hpp"

#include "commands/gateway_commands.hpp"
#include "commands/key_commands.hpp"
#include "commands/model_commands.hpp"
#include "commands/provider_commands.hpp"
#include "commands/quick_chat_commands.hpp"
#include "commands/routing_commands.hpp"
#include "commands/registry.hpp"
#include "commands/settings_commands.hpp"
#include "commands/settings_page_commands.hpp"

namespace vorn::commands {

void register_app_commands(CommandRegistry& registry) {
    register_gateway_commands(registry);
    register_settings_commands(registry);
    register_provider_commands(registry);
    register_free_channel_commands(registry);
    register_model_commands(registry);
    register_preset_commands(registry);
    register_workspace_commands(registry);
    register_client_key_commands(registry);
    register_key_pool_commands(registry);
    register_routing_commands(registry);
    register_quick_chat_commands(registry);
}

}  // namespace vorn::commands
