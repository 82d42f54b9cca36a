#pragma once
// The clean-up when the user quits in the mode that stops everything, and the start-up task
// of the desktop program.

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <memory>

#include "commands/host.hpp"
#include "commands/quit_hooks.hpp"
#include "commands/runtime.hpp"
#include "core/result.hpp"

namespace vorn::app {

namespace asio = boost::asio;

inline constexpr std::string_view claude_only_marker = "migrated-claude-only-v1";
inline constexpr std::string_view pet_full_marker = "migrated-pet-full-v1";

// The quit hooks, then every active takeover released (blocking pool), then every form of the
// gateway stopped. Every failure is ignored.
asio::awaitable<void> quit_cleanup(commands::AppRuntime runtime);

// The clean-up of a quit as `quit_behavior` asks: `stop_all` the whole `quit_cleanup`; the
// other modes only the quit hooks (no client released, no gateway stopped here).
asio::awaitable<void> quit_cleanup_as_configured(commands::AppRuntime runtime);

// The start-up task: the watchdog and the free-route rotation started, the one-time
// migrations, the takeover list folded and the takeovers restored, the gateway and the web
// interface started as configured, the overlay window restored, "vorn://status-changed" sent
// once, the preferred skill repository warmed without waiting. Failures are only logged.
asio::awaitable<void> run_startup_task(commands::AppRuntime runtime, std::shared_ptr<commands::AppHost> host);

}  // namespace vorn::app
