#include "routing/probe/bounded_run.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>

namespace vorn::routing::probe {

namespace {

struct RunState {
    BoundedJob job;
    std::size_t count = 0;
    std::atomic<std::size_t> next{0};
    std::atomic<std::size_t> helpers{0};  // started coroutines still working
};

asio::awaitable<void> work(std::shared_ptr<RunState> state) {
    for (;;) {
        std::size_t index = state->next.fetch_add(1);
        if (index >= state->count) break;
        try {
            co_await state->job(index);
        } catch (...) {
            // A job's failure is its own; the run goes on.
        }
    }
}

asio::awaitable<void> help(std::shared_ptr<RunState> state) {
    co_await work(state);
    state->helpers.fetch_sub(1);
}

}  // namespace

asio::awaitable<void> run_bounded(core::Runtime& runtime, std::size_t count, std::size_t limit, BoundedJob job) {
    if (count == 0) co_return;
    auto state = std::make_shared<RunState>();
    state->job = std::move(job);
    state->count = count;
    std::size_t helpers = std::min(std::max<std::size_t>(limit, 1), count) - 1;
    state->helpers = helpers;
    for (std::size_t i = 0; i < helpers; ++i) runtime.spawn(help(state));
    co_await work(state);
    // The last jobs of the other coroutines may still be running.
    while (state->helpers.load() > 0) co_await core::sleep_for(std::chrono::milliseconds(5));
}

}  // namespace vorn::routing::probe
