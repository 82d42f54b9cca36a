#pragma once
// The attempt list of one pass (a free-route candidate may stand for the whole family of free
// models) and the 30-second cooldown that keeps a candidate out of the following requests.

#include <chrono>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/time/clock.hpp"
#include "routing/records/provider.hpp"

namespace vorn::gateway {

// One candidate as the attempts of a pass: the candidate, a free route re-targeted at the route
// of its model (`settings::apply_free_route`), followed, for a free route with `expand`, by one
// copy per other row of the free route table (`settings::free_routes`), in table order.
std::vector<routing::ProviderConfig> expand_candidate(const routing::ProviderConfig& candidate, bool expand);

// `expand_candidate` over every candidate, concatenated in order. The paths pass the
// snapshot's `failover_enabled` as `expand`.
std::vector<routing::ProviderConfig> build_attempt_list(std::span<const routing::ProviderConfig> candidates,
                                                        bool expand);

// For a free route (`is_free_channel`) "id|base_url|model_name"; for any other candidate its id.
std::string cooldown_key(const routing::ProviderConfig& candidate);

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
