#pragma once
// The gateway's own commands: start and stop it, its status, and its model list as a client
// sees it.

#include <boost/asio/awaitable.hpp>

#include "commands/records.hpp"
#include "commands/runtime.hpp"

namespace vorn::commands {

class CommandRegistry;

// `get_status`: the live configuration, the active provider of the gateway's own settings, the
// last proxied request and the traffic (fetched from the answering gateway, else this
// process's). Never fails.
asio::awaitable<GatewayStatusView> gateway_status(AppRuntime runtime);

// `fetch_local_models`: GET /v1/models of the local gateway on its live port. Never fails;
// every problem is inside the record.
asio::awaitable<LocalModelsFetchResult> fetch_local_models(AppRuntime runtime);

// start_gateway, stop_gateway, get_status, fetch_local_models.
void register_gateway_commands(CommandRegistry& registry);

}  // namespace vorn::commands
