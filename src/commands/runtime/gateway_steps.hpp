#pragma once
// The steps of the gateway's life-cycle: the server of this process started and stopped, the
// folder's gateway lock taken, the background gateway launched and stopped. The front ends
// never combine these themselves: they start and stop the gateway through gateway_lifecycle,
// whose policies name how each front end combines them. Only the life-cycle's own files (and
// the runtime's watchdog host beside them) include this header; tests/layout checks it.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>

#include "commands/runtime.hpp"
#include "core/result.hpp"

namespace vorn::commands {

namespace asio = boost::asio;

// Takes the configuration folder's gateway lock for this runtime unless it holds it: the
// refusal naming the running gateway when another program holds it. Blocks on file work.
core::Status hold_gateway_folder(AppRuntime& runtime);

// Starts the runtime's gateway unless it runs: the folder's gateway lock first (held
// elsewhere: that refusal, and nothing starts), its server with the proxy paths on the
// configured port (or a fallback), its address noted in the lock, and usage persistence (once
// per runtime, when the configuration folder is known); then the clients follow its port
// (sync_takeover_port, a failure there only logged). The gateway's base URL, or the
// user-facing failure.
asio::awaitable<core::Result<std::string>> start_embedded_gateway(AppRuntime runtime);
// Starts the gateway on settings not in place yet (a start's overrides of the listen address,
// a generated key): it binds with `planned` first (on `port_for_this_run` instead of its port
// when given: 0 binds any free port, and neither is saved), and only once it listens are they
// put in place and saved, then come usage persistence and the port sync as above. A start that
// cannot listen, or whose save fails, leaves the settings (in memory and on file) as they were
// and nothing listening. Refused while the gateway runs.
asio::awaitable<core::Result<std::string>> start_embedded_gateway_with(
    AppRuntime runtime, AppConfig planned, std::optional<std::uint16_t> port_for_this_run = std::nullopt);
// Closes the listener at once, waits for open connections (up to the grace period) and
// writes pending usage; then lets the folder's gateway lock go. The background loops run on
// until shutdown_app_runtime.
asio::awaitable<void> stop_embedded_gateway(AppRuntime runtime);
// Starts the background gateway unless one is alive (on the blocking pool); while another
// program holds the folder's gateway lock, nothing is started and that refusal is the error.
asio::awaitable<core::Status> launch_background_gateway(AppRuntime runtime);
// The background gateway in place of this process's server, which does not answer: that
// server is stopped first (its folder lock goes with it, which the background gateway takes),
// then launch_background_gateway.
asio::awaitable<core::Status> hand_over_to_background_gateway(AppRuntime runtime);
// Stops the background gateway (on the blocking pool).
asio::awaitable<void> stop_background_gateway(AppRuntime runtime);

}  // namespace vorn::commands
