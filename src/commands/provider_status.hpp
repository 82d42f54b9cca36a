#pragma once
// The provider test command: the gateway's provider test, with the outcome recorded in the
// provider's entry (status, time of the check, last error) in the gateway's settings and in
// the application's configuration, which is then saved.

#include <boost/asio/awaitable.hpp>

#include <string>

#include "commands/runtime.hpp"
#include "core/result.hpp"
#include "core/time/clock.hpp"
#include "gateway/services/provider_check.hpp"

namespace vorn::commands {

// run_provider_test; then, each under its own lock and never two at once: the gateway's entry
// with this id (if still there) gets the new status, now and the report's error; the
// application's entry gets the values of the gateway's settings as they stand after a reload
// check (or, when the gateway has no such entry, the new status and now), saved with
// update_settings. A failed save is the error (the application's configuration stays as it was).
asio::awaitable<core::Result<gateway::ProviderTestResult>> test_provider(
    AppRuntime runtime, std::string id, const core::time::Clock& clock = core::time::system_clock());

}  // namespace vorn::commands
