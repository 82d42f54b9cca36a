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

// One row of the free-model table: a free gateway's base URL and a model it serves.
struct FreeRoute {
    std::string base_url;
    std::string model;
    bool operator==(const FreeRoute&) const = default;
};
// The fixed, ordered table of free models (eleven rows); row 0 is the default route.
using FreeRouteTable = std::span<const FreeRoute>;

// The row the free gateway that needs some key is found in, and the stand-in key it gets.
inline constexpr std::size_t keyed_free_route_row = 7;
inline constexpr std::string_view free_route_placeholder_key = "unused";

// The built-in free channel: id "vorn-free" or "vorn-zen-free", or provider "vorn-free",
// ignoring ASCII case.
bool is_free_route(const routing::ProviderConfig& p);

// Rewrites a free route from the table: base URL and model from the row whose model equals the
// trimmed `model_name` (ASCII case ignored), else from row 0; the stand-in key for the keyed
// gateway and no key otherwise; OpenAI protocol, no base-URL adaptation, alias "orvel".
// Other candidates are left unchanged.
void normalize_free_route(routing::ProviderConfig& p, FreeRouteTable table);

// One candidate as the attempts of a pass: the (normalised) candidate, followed, for a free
// route with `expand`, by one copy per other table row in table order.
std::vector<routing::ProviderConfig> expand_candidate(const routing::ProviderConfig& candidate, bool expand,
                                                      FreeRouteTable table);

// `expand_candidate` over every candidate, concatenated in order. The paths pass the
// snapshot's `failover_enabled` as `expand`.
std::vector<routing::ProviderConfig> build_attempt_list(std::span<const routing::ProviderConfig> candidates,
                                                        bool expand, FreeRouteTable table);

// For a free route "id|base_url|model_name"; for any other candidate its id.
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

    [[nodiscard]] bool empty() const { return started_.empty(); }
    [[nodiscard]] std::size_t size() const { return started_.size(); }

private:
    std::unordered_map<std::string, core::time::Instant> started_;
};

}  // namespace vorn::gateway
