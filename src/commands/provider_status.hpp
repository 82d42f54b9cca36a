#pragma once
// The provider test in two layers: the probe and its judgement, which write nothing (what
// `vorn-cli test` runs), and the command that also records the outcome in the provider's entry
// (status, time of the check, last error) in the gateway's settings and in the application's
// configuration, which is then saved.

#include <boost/asio/awaitable.hpp>

#include <string>

#include "commands/runtime.hpp"
#include "core/result.hpp"
#include "core/time/clock.hpp"
#include "gateway/services/provider_check.hpp"

namespace vorn::commands {

// The provider with this id in the gateway's settings in force probed and judged
// (run_provider_test): nothing recorded, nothing saved.
asio::awaitable<core::Result<gateway::ProviderTestRun>> probe_provider(AppRuntime runtime, std::string id);

// probe_provider; then, each under its own lock and never two at once: the gateway's entry
// with this id (if still there) gets the new status, now and the report's error; the
// application's entry gets the values of the gateway's settings as they stand after a reload
// check (or, when the gateway has no such entry, the new status and now), saved with
// update_settings. A failed save is the error (the application's configuration stays as it was).
asio::awaitable<core::Result<gateway::ProviderTestResult>> test_provider(
    AppRuntime runtime, std::string id, const core::time::Clock& clock = core::time::system_clock());

}  // namespace vorn::commands
