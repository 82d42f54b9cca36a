/*
 * Real time comes from the standard clocks through free functions, which SystemClock wraps behind
 * the Clock interface, while ManualClock answers from two stored values that change only through
 * its own methods.
 */
#include "core/time/clock.hpp"

#include <thread>

namespace vorn::core::time {

TimePoint now() {
    return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
}

std::int64_t now_ms() { return to_ms(now()); }

Instant steady_now() { return std::chrono::steady_clock::now(); }

namespace {

class SystemClock final : public Clock {
public:
    // The qualified name reaches the free function; a plain now() here would find this member and
    // call itself without end.
    TimePoint now() const override { return time::now(); }
    Instant steady_now() const override { return time::steady_now(); }
    void sleep_for(std::chrono::nanoseconds d) override {
        if (d > std::chrono::nanoseconds::zero()) std::this_thread::sleep_for(d);
    }
};

}  // namespace

Clock& system_clock() {
    // Built on the first call and shared by later ones.
    static SystemClock clock;
    return clock;
}

ManualClock::ManualClock(TimePoint start) : wall_(start), steady_(Instant(std::chrono::hours(1))) {}

TimePoint ManualClock::now() const {
    std::lock_guard lock(mutex_);
    return wall_;
}

Instant ManualClock::steady_now() const {
    std::lock_guard lock(mutex_);
    return steady_;
}

void ManualClock::advance(std::chrono::nanoseconds d) {
    std::lock_guard lock(mutex_);
    wall_ += d;
    steady_ += d;
}

void ManualClock::set(TimePoint t) {
    std::lock_guard lock(mutex_);
    wall_ = t;
}

}  // namespace vorn::core::time
