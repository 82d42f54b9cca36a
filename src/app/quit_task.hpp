#pragma once
// The program's quit sequence: the clean-up against a deadline, the request that ends the GTK
// loop (the exit hook follows), and a fallback thread that ends the process when that loop
// does not end in time.

#include <chrono>
#include <functional>

#include <boost/asio/awaitable.hpp>

#include "core/result.hpp"
#include "core/time/clock.hpp"

namespace vorn::app {

namespace asio = boost::asio;

inline constexpr std::string_view tray_log_target = "vorn_lib::tray";
inline constexpr std::string_view quit_cleanup_failed_text = "quit cleanup failed";
inline constexpr std::string_view quit_cleanup_timed_out_text = "quit cleanup timed out after 3s; exiting anyway";
inline constexpr std::string_view quit_fallback_text = "quit fallback: app.exit did not terminate within 6s, forcing exit";

struct QuitSteps {
    // The clean-up (quit hooks first); empty when the program has no runtime to clean.
    std::function<asio::awaitable<core::Status>()> cleanup;
    // Asks the GTK loop to end; false when the request could not be delivered.
    std::function<bool()> request_exit;
    // Ends the process at once with a status (default: `_exit`).
    std::function<void(int)> end_process;
    // Waits for a time on the coroutine's executor (default: a steady timer).
    std::function<asio::awaitable<void>(std::chrono::milliseconds)> wait;
    // The fallback thread's clock.
    core::time::Clock* clock = &core::time::system_clock();
    std::chrono::milliseconds cleanup_limit{3'000};
    std::chrono::milliseconds fallback_after{6'000};
};

// The quit task: the clean-up against its deadline (WARN on failure or timeout; an unfinished
// clean-up is dropped), the exit request (undeliverable: the process ends with 0 at once),
// then the detached fallback thread.
asio::awaitable<void> quit_task(QuitSteps steps);

// The fallback: after `after` on `clock`, WARN and `end_process(0)`.
void start_quit_fallback(core::time::Clock& clock, std::chrono::milliseconds after, std::function<void(int)> end_process);

}  // namespace vorn::app
