#pragma once
// A background loop on the runtime (usage persistence, watchdog, free-route rotation): its
// body sleeps through the loop, measured on an injectable clock, and ends when the loop is
// asked to stop. A test hands in a ManualClock and moves it; the loop notices within a few
// milliseconds of real time, so a 20-second cycle is tested without waiting 20 seconds.

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include "core/time/clock.hpp"

namespace vorn::core {
class Runtime;
}

namespace vorn::gateway {

namespace asio = boost::asio;

class ServiceLoop : public std::enable_shared_from_this<ServiceLoop> {
public:
    using Body = std::function<asio::awaitable<void>(ServiceLoop&)>;

    // Starts `body` on the runtime's I/O threads. The clock must outlive the loop.
    static std::shared_ptr<ServiceLoop> start(core::Runtime& runtime, Body body,
                                              core::time::Clock& clock = core::time::system_clock());

    // Waits `d` on the loop's clock. False when the loop is asked to stop (before or during
    // the wait): the body should return then.
    asio::awaitable<bool> sleep(std::chrono::milliseconds d);
    // The body counts a finished cycle.
    void cycle_done() { cycles_.fetch_add(1); }

    [[nodiscard]] bool stopping() const { return stop_.load(); }
    [[nodiscard]] bool finished() const { return finished_.load(); }
    [[nodiscard]] std::uint64_t cycles() const { return cycles_.load(); }
    // Sleeps begun so far (a sleep counts once its end time is fixed).
    [[nodiscard]] std::uint64_t sleeps() const { return sleeps_.load(); }
    [[nodiscard]] core::time::Clock& clock() const { return clock_; }

    void request_stop() { stop_.store(true); }
    // Asks the loop to stop and waits until its body has returned.
    asio::awaitable<void> stop();
    // The same from a thread that is not one of the runtime's (returns at once when the
    // runtime no longer runs: the suspended body is dropped with it).
    void stop_and_wait();

    ServiceLoop(core::Runtime& runtime, Body body, core::time::Clock& clock)
        : runtime_(runtime), body_(std::move(body)), clock_(clock) {}

private:
    static asio::awaitable<void> run(std::shared_ptr<ServiceLoop> self);

    core::Runtime& runtime_;
    Body body_;
    core::time::Clock& clock_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> finished_{false};
    std::atomic<std::uint64_t> cycles_{0};
    std::atomic<std::uint64_t> sleeps_{0};
};

}  // namespace vorn::gateway
