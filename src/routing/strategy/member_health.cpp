#include "routing/strategy/member_health.hpp"

#include <limits>

namespace vorn::routing {

std::string member_health_key(std::string_view box_id, std::string_view provider_id, std::string_view model_name) {
    std::string key;
    key.reserve(box_id.size() + provider_id.size() + model_name.size() + 4);
    key.append(box_id).append("::").append(provider_id).append("::").append(model_name);
    return key;
}

void record_member_success(MemberHealthMap& health, const std::string& key, std::uint64_t latency_ms) {
    auto& h = health[key];
    h.latency_ms = latency_ms;
    h.consecutive_failures = 0;
    h.cooldown_end.reset();
    h.last_error.reset();
}

void record_member_failure(MemberHealthMap& health, const std::string& key, std::string error,
                           std::optional<std::uint64_t> cooldown_ms, MonotonicInstant now) {
    auto& h = health[key];
    if (h.consecutive_failures < std::numeric_limits<std::uint32_t>::max()) ++h.consecutive_failures;
    h.last_error = std::move(error);
    if (cooldown_ms) {
        // Cap the span so that a huge configured cooldown cannot overflow the clock's range.
        constexpr std::uint64_t max_ms = 100ULL * 365 * 24 * 3600 * 1000;
        std::uint64_t ms = *cooldown_ms == 0 ? 1 : std::min(*cooldown_ms, max_ms);
        h.cooldown_end = now + std::chrono::milliseconds(static_cast<std::int64_t>(ms));
    }
}

MemberHealth member_health(const MemberHealthMap& health, const std::string& key) {
    auto it = health.find(key);
    return it == health.end() ? MemberHealth{} : it->second;
}

}  // namespace vorn::routing
