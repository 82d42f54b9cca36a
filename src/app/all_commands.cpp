#include "app/all_commands.hpp"

#include "agent/agent_commands.hpp"
#include "app/desktop_settings_commands.hpp"
#include "app/maintenance.hpp"
#include "commands/app_commands.hpp"
#include "store/agent_details.hpp"
#include "store/commands.hpp"
#include "takeover/commands.hpp"

namespace vorn::app {

void register_all_commands(commands::CommandRegistry& registry, std::shared_ptr<agent::AgentInstance> agent) {
    commands::register_app_commands(registry);
    register_desktop_settings_commands(registry);
    register_maintenance_commands(registry);
    agent::register_agent_commands(registry, std::move(agent));
    store::register_agent_detail_commands(registry);
    takeover::register_takeover_commands(registry);
    store::register_store_commands(registry);
}

commands::CommandRegistry all_commands(std::shared_ptr<agent::AgentInstance> agent) {
    commands::CommandRegistry registry;
    register_all_commands(registry, std::move(agent));
    return registry;
}

commands::CommandRegistry all_commands() { return all_commands(std::make_shared<agent::AgentInstance>()); }

}  // namespace vorn::app
