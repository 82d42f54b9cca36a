#pragma once
// The cooldowns the gateway's state keeps of candidates after a failure.

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <unordered_map>

#include "core/time/clock.hpp"

namespace vorn::gateway {

inline constexpr std::chrono::seconds cooldown_period{30};

// Cooldown key -> the monotonic instant its cooldown began. A key cools down while less than
// 30 s have passed. The gateway holds one map under its control lock; each call is one update.
class CooldownMap {
public:
    // The remaining cooldown, or none when the key may be tried (an expired entry is removed).
    std::optional<std::chrono::nanoseconds> check(const std::string& key, core::time::Instant now);
    // Starts (or restarts) the key's cooldown at `now`.
    void start(const std::string& key, core::time::Instant now);
    // Removes the key; nothing happens when it is not there.
    void clear(const std::string& key);

    [[nodiscard]] bool contains(const std::string& key) const { return started_.contains(key); }
    [[nodiscard]] bool empty() const { return started_.empty(); }
    [[nodiscard]] std::size_t size() const { return started_.size(); }

private:
    std::unordered_map<std::string, core::time::Instant> started_;
};

}  // namespace vorn::gateway
