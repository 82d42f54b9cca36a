#pragma once
// What the log tests share: a fixed point in time, the logging switches of the environment, and
// a fixture that leaves logging as it found it.

#include <stdlib.h>

#include <chrono>

#include "core/log/log.hpp"
#include "core/time/clock.hpp"
#include "support/temp_home.hpp"

namespace vorn::test {

inline core::time::TimePoint at(int y, unsigned mo, unsigned d, int h, int mi, int s, long long ns = 0) {
    using namespace std::chrono;
    return core::time::TimePoint(sys_days(year(y) / month(mo) / day(d))) + hours(h) + minutes(mi) + seconds(s) +
           nanoseconds(ns);
}

inline void set_env(const char* name, const char* value) {
    if (value) ::setenv(name, value, 1);
    else ::unsetenv(name);
}

// Logging reset before and after each test, its environment switches cleared.
class LoggingTest : public TempHomeTest {
protected:
    void SetUp() override { core::log::test_hooks::reset(); }
    void TearDown() override {
        core::log::test_hooks::reset();
        set_env("VORN_LOG", nullptr);
        set_env("NO_COLOR", nullptr);
    }
};

}  // namespace vorn::test
