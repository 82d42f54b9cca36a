#pragma once
// The recent health of the members of strategy boxes: last latency, last error, cooldown end
// and consecutive failures. In memory only; the gateway holds the map under its lock and
// passes the current monotonic instant, so nothing here reads a clock.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace vorn::routing {

using MonotonicInstant = std::chrono::steady_clock::time_point;

struct MemberHealth {
    std::optional<std::uint64_t> latency_ms;     // of the last success
    std::optional<std::string> last_error;       // of the last failure; cleared by a success
    std::optional<MonotonicInstant> cooldown_end;  // cooling down while now < this
    std::uint32_t consecutive_failures = 0;        // stops at its largest value

    bool operator==(const MemberHealth&) const = default;
};

// Keyed by `member_health_key`.
using MemberHealthMap = std::unordered_map<std::string, MemberHealth>;

// "<box id>::<provider id>::<model name>".
std::string member_health_key(std::string_view box_id, std::string_view provider_id, std::string_view model_name);

// Latency recorded, failures reset, error and cooldown cleared.
void record_member_success(MemberHealthMap& health, const std::string& key, std::uint64_t latency_ms);

// One more failure and its text. A given cooldown (0 counts as 1 ms) starts at `now`; without
// one an earlier cooldown end stays. The latency is kept.
void record_member_failure(MemberHealthMap& health, const std::string& key, std::string error,
                           std::optional<std::uint64_t> cooldown_ms, MonotonicInstant now);

// A copy of the member's health, or the default for a key never recorded.
MemberHealth member_health(const MemberHealthMap& health, const std::string& key);

}  // namespace vorn::routing
