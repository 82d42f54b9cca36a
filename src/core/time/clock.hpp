#pragma once
// Wall-clock and monotonic time, and a clock that can be injected so tests of waits and
// time limits run without waiting.

#include <chrono>
#include <cstdint>
#include <mutex>

namespace vorn::core::time {

// A UTC instant (Unix epoch, nanosecond resolution).
using TimePoint = std::chrono::sys_time<std::chrono::nanoseconds>;
// A monotonic instant, for measuring intervals.
using Instant = std::chrono::steady_clock::time_point;

TimePoint now();
std::int64_t now_ms();  // milliseconds since the Unix epoch
Instant steady_now();

inline TimePoint from_ms(std::int64_t ms) { return TimePoint(std::chrono::milliseconds(ms)); }
inline std::int64_t to_ms(TimePoint t) {
    return std::chrono::floor<std::chrono::milliseconds>(t).time_since_epoch().count();
}

class Clock {
public:
    virtual ~Clock() = default;
    virtual TimePoint now() const = 0;
    virtual Instant steady_now() const = 0;
    // Blocks for `d` on a real clock; a manual clock advances itself instead.
    virtual void sleep_for(std::chrono::nanoseconds d) = 0;

    std::int64_t now_ms() const { return to_ms(now()); }
};

// The real clock, shared by everything that is not given another.
Clock& system_clock();

// A clock that moves only when told to. Both its wall and its monotonic time move together.
// Safe to use from several threads.
class ManualClock final : public Clock {
public:
    explicit ManualClock(TimePoint start = from_ms(1'700'000'000'000));

    TimePoint now() const override;
    Instant steady_now() const override;
    void sleep_for(std::chrono::nanoseconds d) override { advance(d); }

    void advance(std::chrono::nanoseconds d);
    // Sets the wall time; the monotonic time is not changed (as when the system clock is set).
    void set(TimePoint t);

private:
    mutable std::mutex mutex_;
    TimePoint wall_;
    Instant steady_;
};

}  // namespace vorn::core::time
