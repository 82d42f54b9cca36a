#include "app/quit_task.hpp"

#include <unistd.h>

#include <memory>
#include <optional>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/log/log.hpp"

namespace vorn::app {

namespace {

void end_now(int status) { ::_exit(status); }

asio::awaitable<void> timer_wait(std::chrono::milliseconds d) {
    asio::steady_timer timer(co_await asio::this_coro::executor, d);
    boost::system::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

// The clean-up's end as the quit task sees it; the clean-up itself runs detached so that one
// which never ends cannot hold the quit.
struct CleanupState {
    explicit CleanupState(asio::any_io_executor ex) : done(ex, asio::steady_timer::time_point::max()) {}
    asio::steady_timer done;
    std::optional<core::Status> outcome;
};

// A coroutine of its own (not a lambda's): its state lives in its frame, which outlives the
// quit task when the clean-up ends late.
asio::awaitable<void> run_cleanup(std::shared_ptr<CleanupState> state,
                                  std::function<asio::awaitable<core::Status>()> cleanup) {
    core::Status outcome = core::ok();
    try {
        outcome = co_await cleanup();
    } catch (const std::exception& e) {
        outcome = core::fail(e.what());
    }
    state->outcome = std::move(outcome);
    state->done.cancel();
}

}  // namespace

void start_quit_fallback(core::time::Clock& clock, std::chrono::milliseconds after, std::function<void(int)> end_process) {
    if (!end_process) end_process = end_now;
    std::thread([&clock, after, end = std::move(end_process)] {
        clock.sleep_for(after);
        core::log::warn(tray_log_target, quit_fallback_text);
        end(0);
    }).detach();
}

asio::awaitable<void> quit_task(QuitSteps steps) {
    using namespace asio::experimental::awaitable_operators;
    if (!steps.end_process) steps.end_process = end_now;
    if (!steps.wait) steps.wait = timer_wait;

    if (steps.cleanup) {
        auto ex = co_await asio::this_coro::executor;
        auto state = std::make_shared<CleanupState>(ex);
        asio::co_spawn(ex, run_cleanup(state, steps.cleanup), asio::detached);
        auto finished = [state]() -> asio::awaitable<void> {
            if (state->outcome) co_return;
            boost::system::error_code ec;
            co_await state->done.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        };
        auto limit = steps.cleanup_limit;
        auto deadline = [&steps, limit]() -> asio::awaitable<void> { co_await steps.wait(limit); };
        auto first = co_await (finished() || deadline());
        if (first.index() == 1 && !state->outcome) {
            core::log::warn(tray_log_target, quit_cleanup_timed_out_text);
        } else if (state->outcome && !*state->outcome) {
            core::log::warn(tray_log_target, quit_cleanup_failed_text, {{"error", state->outcome->error().chain()}});
        }
    }

    if (!steps.request_exit || !steps.request_exit()) {
        steps.end_process(0);
        co_return;
    }
    start_quit_fallback(*steps.clock, steps.fallback_after, steps.end_process);
}

}  // namespace vorn::app
