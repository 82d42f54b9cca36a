#include "routing/strategy/member_order.hpp"

#include <algorithm>
#include <limits>

namespace vorn::routing {

namespace {

std::vector<StrategyMember> by_priority(const std::vector<StrategyMember>& members) {
    std::vector<StrategyMember> out = members;
    std::stable_sort(out.begin(), out.end(),
                     [](const StrategyMember& a, const StrategyMember& b) { return a.priority < b.priority; });
    return out;
}

std::vector<StrategyMember> round_robin(const std::vector<StrategyMember>& members, std::uint64_t sequence) {
    std::vector<StrategyMember> out;
    if (members.empty()) return out;
    const std::size_t n = members.size();
    const std::size_t start = static_cast<std::size_t>(sequence % n);
    out.reserve(n);
    for (std::size_t i = 0; i < n; ++i) out.push_back(members[(start + i) % n]);
    return out;
}

std::vector<StrategyMember> weighted(const std::vector<StrategyMember>& members, std::uint64_t sequence) {
    std::vector<StrategyMember> remaining = weighted_members(members);
    std::vector<StrategyMember> out;
    out.reserve(remaining.size());
    std::uint64_t state = sequence;
    while (!remaining.empty()) {
        state = weighted_step(state);
        std::uint64_t total = 0;
        for (const auto& m : remaining) total += m.weight;
        std::uint64_t r = state % total;
        std::size_t pick = 0;
        while (r >= remaining[pick].weight) {
            r -= remaining[pick].weight;
            ++pick;
        }
        out.push_back(std::move(remaining[pick]));
        remaining.erase(remaining.begin() + static_cast<std::ptrdiff_t>(pick));
    }
    return out;
}

std::vector<StrategyMember> speed_threshold(std::string_view box_id, const std::vector<StrategyMember>& members,
                                            std::optional<std::uint64_t> threshold, const MemberHealthMap& health,
                                            MonotonicInstant now) {
    struct Candidate {
        std::uint64_t key;
        const StrategyMember* member;
    };
    std::vector<Candidate> candidates;
    std::vector<StrategyMember> deferred;
    for (const auto& m : members) {
        auto it = health.find(member_health_key(box_id, m.provider_id, m.model_name));
        const MemberHealth* h = it == health.end() ? nullptr : &it->second;
        bool defer = false;
        if (h) {
            if (h->cooldown_end && *h->cooldown_end > now) defer = true;
            if (threshold && h->latency_ms && *h->latency_ms > *threshold) defer = true;
        }
        if (defer) {
            deferred.push_back(m);
        } else {
            std::uint64_t key =
                (h && h->latency_ms) ? *h->latency_ms : std::numeric_limits<std::uint64_t>::max();
            candidates.push_back({key, &m});
        }
    }
    if (candidates.empty()) return by_priority(members);
    std::stable_sort(candidates.begin(), candidates.end(),
                     [](const Candidate& a, const Candidate& b) { return a.key < b.key; });
    std::vector<StrategyMember> out;
    out.reserve(members.size());
    for (const auto& c : candidates) out.push_back(*c.member);
    for (auto& m : by_priority(deferred)) out.push_back(std::move(m));
    return out;
}

}  // namespace

std::vector<StrategyMember> weighted_members(const std::vector<StrategyMember>& members) {
    std::vector<StrategyMember> out;
    for (const auto& m : members)
        if (m.weight != 0) out.push_back(m);
    return out;
}

std::vector<StrategyMember> order_strategy_members(std::string_view box_id, const std::vector<StrategyMember>& members,
                                                   StrategyMode mode, std::optional<std::uint64_t> speed_threshold_ms,
                                                   const MemberHealthMap& health, std::uint64_t sequence,
                                                   MonotonicInstant now) {
    std::vector<StrategyMember> out;
    switch (mode) {
        case StrategyMode::Priority: out = by_priority(members); break;
        case StrategyMode::RoundRobin: out = round_robin(members, sequence); break;
        case StrategyMode::Weighted: out = weighted(members, sequence); break;
        case StrategyMode::SpeedThreshold: out = speed_threshold(box_id, members, speed_threshold_ms, health, now); break;
    }
    if (out.size() > max_strategy_attempts) out.resize(max_strategy_attempts);
    return out;
}

std::vector<StrategyMember> order_strategy_members(const StrategyBox& box, const MemberHealthMap& health,
                                                   std::uint64_t sequence, MonotonicInstant now) {
    return order_strategy_members(box.id, box.members, box.mode, box.speed_threshold_ms, health, sequence, now);
}

}  // namespace vorn::routing
