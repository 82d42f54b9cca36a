#pragma once
// The ordered candidate provider entries of a request: a strategy box's members, or the active
// entry and, with fail-over, the other enabled entries, each with the key it will use.
//
// The gateway holds the stores these read behind its locks; each step below is a function over
// the values the caller copied (or, for the box turn and the member ordering, the value it holds
// under the write lock of the strategy store). Free routes are not expanded here: that is the
// attempt list's job, per pass.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "gateway/paths/attempt/request_decision.hpp"
#include "routing/records/model_registry.hpp"
#include "routing/records/provider.hpp"
#include "routing/records/strategy_box.hpp"
#include "routing/strategy/member_health.hpp"

namespace vorn::routing {
struct AppConfig;
}  // namespace vorn::routing

namespace vorn::gateway {

// What candidate resolution reads of the settings.
struct ProviderSettings {
    std::span<const routing::ProviderConfig> providers;
    std::optional<std::string> active_provider_id;
    bool failover_enabled = false;
};

ProviderSettings provider_settings(const routing::AppConfig& settings);

// Box id -> how many resolutions found that box (kept in the strategy store).
using BoxTurns = std::unordered_map<std::string, std::uint64_t>;

// The `model_name` of the enabled active entry, else of the first enabled entry.
std::optional<std::string> fallback_model_name(const ProviderSettings& settings);

// The first enabled box whose trimmed public model id equals the trimmed requested model
// (exactly), else the same for the fallback model name.
const routing::StrategyBox* find_strategy_box(std::span<const routing::StrategyBox> boxes,
                                              std::string_view requested_model,
                                              const std::optional<std::string>& fallback_model);

// Adds one to the box's count (a new box starts at 0) and returns the new count.
std::uint64_t next_box_turn(BoxTurns& turns, const std::string& box_id);

// The ordered members as candidates: a copy of the first enabled entry with the member's
// provider id, with the member's model; members without such an entry, or whose registry
// entry is switched off, are left out.
std::vector<routing::ProviderConfig> candidates_from_box(std::span<const routing::ProviderConfig> providers,
                                                         std::span<const routing::StrategyMember> ordered_members,
                                                         std::span<const routing::ModelEntry> registry);

// The active entry (else the first enabled one) and, with fail-over on, every other enabled
// entry with a new id, in configuration order.
std::vector<routing::ProviderConfig> default_candidates(const ProviderSettings& settings);

// The step under the write lock of the strategy store: the box's next turn, its member order
// for that turn and the candidates of those members.
std::vector<routing::ProviderConfig> box_turn_candidates(const routing::StrategyBox& box, BoxTurns& turns,
                                                         const routing::MemberHealthMap& health,
                                                         routing::MonotonicInstant now,
                                                         std::span<const routing::ProviderConfig> providers,
                                                         std::span<const routing::ModelEntry> registry);

// The box's candidates when it gave any, else the default list without a box.
CandidateList candidate_list(const routing::StrategyBox* box, std::vector<routing::ProviderConfig> box_candidates,
                             const ProviderSettings& settings);

// The pool key of one candidate, or none to keep its own key. The caller looks up the pool of
// the candidate's id and selects its key under the key-pool lock.
using PoolKeyChooser = std::function<std::optional<std::string>(const routing::ProviderConfig& candidate)>;

// Gives each candidate, in order, the key the chooser returns.
void assign_pool_keys(CandidateList& list, const PoolKeyChooser& choose_key);

// The whole resolution over copied values, in the order the steps above take: box lookup (by
// the requested model, then the fallback model), the box's turn and members, else the default
// list, then the pool keys.
struct CandidateSources {
    ProviderSettings settings;
    std::span<const routing::ModelEntry> registry;
    std::span<const routing::StrategyBox> boxes;
};
CandidateList resolve_candidates(const CandidateSources& sources, std::string_view requested_model, BoxTurns& turns,
                                 const routing::MemberHealthMap& health, routing::MonotonicInstant now,
                                 const PoolKeyChooser& choose_key);

}  // namespace vorn::gateway
