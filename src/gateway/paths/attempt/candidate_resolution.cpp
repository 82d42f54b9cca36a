#include "gateway/paths/attempt/candidate_resolution.hpp"

#include "core/text/text.hpp"
#include "routing/records/settings.hpp"
#include "routing/strategy/member_order.hpp"

namespace vorn::gateway {

namespace text = core::text;
using routing::ProviderConfig;

namespace {

const ProviderConfig* first_enabled(std::span<const ProviderConfig> providers, std::string_view id) {
    for (const auto& p : providers)
        if (p.enabled && p.id == id) return &p;
    return nullptr;
}

const ProviderConfig* active_entry(const ProviderSettings& s) {
    if (s.active_provider_id)
        if (const auto* p = first_enabled(s.providers, *s.active_provider_id)) return p;
    for (const auto& p : s.providers)
        if (p.enabled) return &p;
    return nullptr;
}

}  // namespace

ProviderSettings provider_settings(const routing::AppConfig& settings) {
    return ProviderSettings{settings.providers, settings.active_provider_id, settings.failover_enabled};
}

std::optional<std::string> fallback_model_name(const ProviderSettings& settings) {
    if (const auto* p = active_entry(settings)) return p->model_name;
    return std::nullopt;
}

const routing::StrategyBox* find_strategy_box(std::span<const routing::StrategyBox> boxes,
                                              std::string_view requested, const std::optional<std::string>& fallback) {
    auto by_name = [&](std::string_view name) -> const routing::StrategyBox* {
        const std::string_view wanted = text::trim(name);
        if (wanted.empty()) return nullptr;
        for (const auto& b : boxes)
            if (b.enabled && text::trim(b.public_model_id) == wanted) return &b;
        return nullptr;
    };
    if (const auto* b = by_name(requested)) return b;
    if (fallback) return by_name(*fallback);
    return nullptr;
}

std::uint64_t next_box_turn(BoxTurns& turns, const std::string& box_id) {
    std::uint64_t& count = turns[box_id];
    if (count != UINT64_MAX) ++count;
    return count;
}

std::vector<ProviderConfig> candidates_from_box(std::span<const ProviderConfig> providers,
                                                std::span<const routing::StrategyMember> members,
                                                std::span<const routing::ModelEntry> registry) {
    std::vector<ProviderConfig> out;
    for (const auto& m : members) {
        const ProviderConfig* entry = first_enabled(providers, m.provider_id);
        if (!entry) continue;
        bool switched_off = false;
        for (const auto& e : registry) {
            if (e.provider_id == m.provider_id && e.model_name == m.model_name) {
                switched_off = !e.enabled;
                break;
            }
        }
        if (switched_off) continue;
        ProviderConfig c = *entry;
        c.model_name = m.model_name;
        out.push_back(std::move(c));
    }
    return out;
}

std::vector<ProviderConfig> default_candidates(const ProviderSettings& settings) {
    std::vector<ProviderConfig> out;
    const ProviderConfig* first = active_entry(settings);
    if (!first) return out;
    out.push_back(*first);
    if (!settings.failover_enabled) return out;
    for (const auto& p : settings.providers) {
        if (!p.enabled) continue;
        bool seen = false;
        for (const auto& c : out) seen = seen || c.id == p.id;
        if (!seen) out.push_back(p);
    }
    return out;
}

std::vector<ProviderConfig> box_turn_candidates(const routing::StrategyBox& box, BoxTurns& turns,
                                                const routing::MemberHealthMap& health, routing::MonotonicInstant now,
                                                std::span<const ProviderConfig> providers,
                                                std::span<const routing::ModelEntry> registry) {
    const std::uint64_t turn = next_box_turn(turns, box.id);
    const auto ordered = routing::order_strategy_members(box, health, turn, now);
    return candidates_from_box(providers, ordered, registry);
}

CandidateList candidate_list(const routing::StrategyBox* box, std::vector<ProviderConfig> box_candidates,
                             const ProviderSettings& settings) {
    CandidateList out;
    if (box && !box_candidates.empty()) {
        out.candidates = std::move(box_candidates);
        out.box_id = box->id;
        out.box_cooldown_ms = box->cooldown_ms;
        return out;
    }
    out.candidates = default_candidates(settings);
    return out;
}

void assign_pool_keys(CandidateList& list, const PoolKeyChooser& choose_key) {
    if (!choose_key) return;
    for (auto& c : list.candidates)
        if (auto key = choose_key(c)) c.api_key = std::move(*key);
}

CandidateList resolve_candidates(const CandidateSources& sources, std::string_view requested, BoxTurns& turns,
                                 const routing::MemberHealthMap& health, routing::MonotonicInstant now,
                                 const PoolKeyChooser& choose_key) {
    const auto fallback = fallback_model_name(sources.settings);
    const routing::StrategyBox* box = find_strategy_box(sources.boxes, requested, fallback);
    std::vector<ProviderConfig> from_box;
    if (box) from_box = box_turn_candidates(*box, turns, health, now, sources.settings.providers, sources.registry);
    CandidateList list = candidate_list(box, std::move(from_box), sources.settings);
    assign_pool_keys(list, choose_key);
    return list;
}

}  // namespace vorn::gateway
