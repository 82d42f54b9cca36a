// The command of the known clients' capability list.
#include "commands/registry.hpp"
#include "store/agent_details.hpp"

namespace vorn::store {

void register_agent_detail_commands(commands::CommandRegistry& registry) {
    registry.add("list_agent_capabilities",
                 [](commands::CommandCall) -> boost::asio::awaitable<core::Result<std::vector<routing::ConfigTarget>>> {
                     co_return list_agent_capabilities();
                 }).web().desktop("allow-takeover-commands");
}

}  // namespace vorn::store
