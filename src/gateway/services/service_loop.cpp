#include "gateway/services/service_loop.hpp"

#include <thread>

#include "core/runtime.hpp"

namespace vorn::gateway {

namespace {

// How often a waiting loop looks at its clock and its stop flag: a real clock in slices of up
// to a quarter second, any other clock (a test's) every 2 ms.
constexpr std::chrono::milliseconds real_slice{250};
constexpr std::chrono::milliseconds manual_slice{2};

}  // namespace

std::shared_ptr<ServiceLoop> ServiceLoop::start(core::Runtime& runtime, Body body, core::time::Clock& clock) {
    auto loop = std::make_shared<ServiceLoop>(runtime, std::move(body), clock);
    runtime.spawn(run(loop));
    return loop;
}

asio::awaitable<void> ServiceLoop::run(std::shared_ptr<ServiceLoop> self) {
    try {
        co_await self->body_(*self);
    } catch (...) {
    }
    self->finished_.store(true);
}

asio::awaitable<bool> ServiceLoop::sleep(std::chrono::milliseconds d) {
    if (stopping()) co_return false;
    const bool real = &clock_ == &core::time::system_clock();
    const auto end = clock_.steady_now() + d;
    sleeps_.fetch_add(1);
    for (;;) {
        if (stopping()) co_return false;
        auto now = clock_.steady_now();
        if (now >= end) co_return true;
        auto left = std::chrono::ceil<std::chrono::milliseconds>(end - now);
        co_await core::sleep_for(real ? std::min(left, real_slice) : manual_slice);
    }
}

asio::awaitable<void> ServiceLoop::stop() {
    request_stop();
    while (!finished()) co_await core::sleep_for(std::chrono::milliseconds(2));
}

void ServiceLoop::stop_and_wait() {
    request_stop();
    while (!finished() && runtime_.running()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
}

}  // namespace vorn::gateway
