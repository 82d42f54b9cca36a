#pragma once
// The wall clock the adapters read for ids and time stamps, injectable so that tests get
// stable bytes.

#include <chrono>
#include <cstdint>
#include <functional>

namespace vorn::adapters::common {

using Clock = std::function<std::chrono::system_clock::time_point()>;

// The system clock.
Clock system_clock();

// Whole milliseconds / seconds since the Unix epoch; 0 for a time before it.
std::uint64_t unix_millis(std::chrono::system_clock::time_point t);
std::uint64_t unix_seconds(std::chrono::system_clock::time_point t);

// A clock that always reads the given number of milliseconds since the epoch.
Clock fixed_clock(std::uint64_t millis);

}  // namespace vorn::adapters::common
