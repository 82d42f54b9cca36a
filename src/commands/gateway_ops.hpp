#pragma once
// The gateway operations the commands, the start-up and the agent share: is a gateway
// answering (on the runtime's own probes, gateway_health and foreign_listener), and the views
// built from the runtime's configuration. Starting and stopping it is gateway_lifecycle's.
//
// No lock is held across a probe, a start, a wait or blocking work: the configuration is
// copied under its lock first.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands/runtime.hpp"
#include "core/json/value.hpp"
#include "core/result.hpp"
#include "routing/records/client_key.hpp"
#include "routing/records/provider.hpp"

namespace vorn::commands {

namespace asio = boost::asio;

// "端口 N 已被其他程序占用…": what a front end says of a port a foreign program answers on.
std::string port_taken_text(std::uint16_t port);
// `copy` with the host and port this folder's gateway answers on (effective_gateway_config):
// what the clients are written for.
asio::awaitable<AppConfig> at_live_address(AppRuntime runtime, AppConfig copy);
// Does this folder's gateway answer at the probe address of `config` (its client host and port)?
asio::awaitable<bool> probe_listen_address(AppRuntime runtime, AppConfig config);

// "http://" client host ":" port of a configuration (127.0.0.1 for "0.0.0.0" or LAN access).
std::string gateway_base_url(const AppConfig& config);

// The clients-environment report for `config` (a JSON object) with `gateway_reachable` from a
// fresh probe; the probe comes first. Without a takeover hook the report holds the probe only.
asio::awaitable<core::json::Value> clients_env_status(AppRuntime runtime, AppConfig config);

// The page's provider list, in the order of the configuration (keys masked).
std::vector<routing::ProviderView> list_providers(const AppRuntime& runtime);

// The masked candidate when it is already in use: the configured gateway key (when
// `with_configured_key`, and that key is not blank) or any key of the list (compared trimmed).
std::optional<std::string> find_duplicate_client_key(const std::vector<routing::ClientKey>& keys,
                                                     std::string_view candidate, const AppRuntime& runtime,
                                                     bool with_configured_key);

}  // namespace vorn::commands
