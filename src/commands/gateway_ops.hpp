#pragma once
// The gateway operations the commands, the start-up and the agent share: is a gateway
// answering, start one (in this process, else as the background `vorn-cli serve`), stop every
// form of it, and the views built from the runtime's configuration.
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

inline constexpr std::string_view gateway_not_running_text =
    "gateway_not_running:本地网关未运行，请先启动网关或使用「启动网关并接管」";
inline constexpr std::string_view health_check_failed_text = "启动网关失败：健康检查未通过，请查看日志或更换监听端口";
// The port named in the text of a failed port search.
inline constexpr std::uint16_t port_hint = 9878;

// One health check of host:port (the runtime's stand-in when a test set one).
asio::awaitable<bool> gateway_health(AppRuntime runtime, std::string host, std::uint16_t port);
// Does a gateway answer at the probe address of `config` (its client host and port)?
asio::awaitable<bool> probe_listen_address(AppRuntime runtime, AppConfig config);
// Up to `attempts` checks of the probe address, `pause` after each failed one.
asio::awaitable<bool> wait_for_gateway_health(AppRuntime runtime, AppConfig config, std::uint32_t attempts,
                                              std::chrono::milliseconds pause);
// After a background gateway was launched: up to the configured number of rounds over every
// candidate port of `config` (all probed at once, a pause between rounds); the first port in
// candidate order that answers.
asio::awaitable<std::optional<std::uint16_t>> wait_for_background_gateway(AppRuntime runtime, AppConfig config);

// "http://" client host ":" port of a configuration (127.0.0.1 for "0.0.0.0" or LAN access).
std::string gateway_base_url(const AppConfig& config);

// Makes sure a gateway answers; with `auto_start` off a missing gateway is the
// "gateway_not_running:" text. Starts the in-process server, else the background program.
asio::awaitable<core::Status> ensure_gateway_running(AppRuntime runtime, bool auto_start);

// The start command's work: the base URL of an answering gateway, started in this process
// when none answers, else in the background. Errors are the texts the page shows.
asio::awaitable<core::Result<std::string>> start_gateway(AppRuntime runtime);

// Stops the in-process server (waiting until it has stopped), the background gateway of
// "gateway.pid" and every other gateway process of this configuration folder but the caller.
// Never fails.
asio::awaitable<void> stop_gateway(AppRuntime runtime);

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
