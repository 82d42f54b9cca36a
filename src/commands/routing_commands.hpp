#pragma once
// The request rule and strategy box commands: listings from their files, saves and deletes
// (file first, then the gateway's list), and the live health of a box's members.

namespace vorn::commands {

class CommandRegistry;

// list_request_rules, save_request_rule, delete_request_rule, list_strategy_boxes,
// save_strategy_box, delete_strategy_box, get_strategy_box_status.
void register_routing_commands(CommandRegistry& registry);

}  // namespace vorn::commands
