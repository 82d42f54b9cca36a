#pragma once
// The client key commands and the key pool and failover commands.

#include <string>

namespace vorn::commands {

class CommandRegistry;

// A new client key value: "sk-vorn-" and the 32 hexadecimal digits of a random UUID v4.
std::string generate_client_key_value();

// list_client_keys, create_client_key, update_client_key, delete_client_key,
// reset_client_key_usage.
void register_client_key_commands(CommandRegistry& registry);

// set_failover, reset_key_usage, delete_api_key_pool, save_api_key_pool, list_api_key_pools.
void register_key_pool_commands(CommandRegistry& registry);

}  // namespace vorn::commands
