#pragma once
// The desktop program's background sweep of old logs and its exit step for the web interface.

#include <chrono>
#include <memory>

#include "commands/runtime.hpp"
#include "core/time/clock.hpp"
#include "gateway/services/service_loop.hpp"

namespace vorn::app {

inline constexpr std::chrono::seconds log_sweep_interval{86'400};

// The daily log sweep: a pass at once, then one every 86,400 s on `clock`, each reading
// `log_retention_days` under the configuration lock and deleting the older dated logs
// (UTC dates; never fails). Kept by the runtime until its shutdown.
std::shared_ptr<gateway::ServiceLoop> start_log_cleanup(commands::AppRuntime& runtime,
                                                        core::time::Clock& clock = core::time::system_clock());

// At exit: takes the web interface out of the runtime's slot and sends its stop (INFO "WebUI
// 已随进程退出停止"), within 2 s on the slot's lock; past that, WARN "WebUI stop timed out on
// exit; continuing process teardown" and returns, the slot as it was. An empty slot: nothing,
// no log.
void stop_webui_on_exit(commands::AppRuntime& runtime, std::chrono::milliseconds limit = std::chrono::seconds(2));

// At an exit the quit task did not start (it ran the clean-up already): the quit clean-up as
// `quit_behavior` asks (`commands::quit_cleanup_as_configured`), waited for at most `limit`; past
// that WARN "quit cleanup timed out after 3s; exiting anyway". From a thread that is not one of
// the runtime's.
void quit_cleanup_on_exit(commands::AppRuntime& runtime, std::chrono::milliseconds limit = std::chrono::seconds(3));

}  // namespace vorn::app
