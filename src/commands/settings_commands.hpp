#pragma once
// The settings page's commands.

#include <boost/asio/awaitable.hpp>

#include "core/json/value.hpp"
#include "core/result.hpp"
#include "routing/records/settings_inputs.hpp"

namespace vorn::commands {

namespace asio = boost::asio;

class CommandRegistry;
struct CommandCall;

// `update_gateway_settings`: every check first (a refused call changes nothing); the primary
// client key follows a new gateway key; LAN access turned on gets a strong key; saved; a port
// or LAN change restarts a running gateway, and with a desktop host a LAN change restarts the
// web interface too. Answers the settings page form of the configuration as changed.
asio::awaitable<core::Result<core::json::Value>> update_gateway_settings(CommandCall call,
                                                                         routing::GatewaySettingsInput input);

// update_gateway_settings.
void register_settings_commands(CommandRegistry& registry);

}  // namespace vorn::commands
