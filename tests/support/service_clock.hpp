#pragma once
// Driving a background loop on a ManualClock: wait until it sleeps, move the clock past the
// sleep, wait until the cycle has run.

#include <chrono>
#include <functional>
#include <thread>

#include "core/time/clock.hpp"
#include "gateway/services/service_loop.hpp"

namespace vorn::test {

// Polls `done` every 2 ms for up to `limit` of real time.
inline bool eventually(const std::function<bool()>& done,
                       std::chrono::milliseconds limit = std::chrono::milliseconds(10'000)) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return done();
}

// Runs one cycle of `loop`: waits until its next sleep has begun, advances `clock` by `step`
// and waits until the cycle is counted. False when the loop did not get there in time.
inline bool run_cycle(gateway::ServiceLoop& loop, core::time::ManualClock& clock, std::chrono::milliseconds step) {
    std::uint64_t done = loop.cycles();
    if (!eventually([&] { return loop.sleeps() > done; })) return false;
    clock.advance(step);
    return eventually([&] { return loop.cycles() > done || loop.finished(); });
}

}  // namespace vorn::test
