/*
 * Stores when each key's cooldown began and works out the rest from the caller's `now`, so an
 * expired key still counts in `size` until `check` or `clear` removes it.
 */
#include "gateway/server/cooldowns.hpp"

namespace vorn::gateway {

std::optional<std::chrono::nanoseconds> CooldownMap::check(const std::string& key, core::time::Instant now) {
    auto it = started_.find(key);
    if (it == started_.end()) return std::nullopt;
    const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(now - it->second);
    // After 12 s this gives 18 s; at exactly 30 s the key is free.
    if (elapsed < cooldown_period) return std::chrono::nanoseconds(cooldown_period) - elapsed;
    started_.erase(it);
    return std::nullopt;
}

void CooldownMap::start(const std::string& key, core::time::Instant now) { started_[key] = now; }

void CooldownMap::clear(const std::string& key) { started_.erase(key); }

}  // namespace vorn::gateway
