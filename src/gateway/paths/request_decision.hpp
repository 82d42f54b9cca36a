#pragma once
// Who may answer a request: yes-like request headers, the client facts the request rules are
// matched on, and the ordered candidate provider entries (a strategy box's members, or the
// active entry and, with fail-over, the other enabled entries), each with the key it will use.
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

#include "core/http/headers.hpp"
#include "gateway/paths/request_body.hpp"
#include "routing/records/model_registry.hpp"
#include "routing/records/provider.hpp"
#include "routing/records/request_rule.hpp"
#include "routing/records/strategy_box.hpp"
#include "routing/strategy/member_health.hpp"
#include "routing/strategy/rule_resolution.hpp"

namespace vorn::routing {
struct AppConfig;
}  // namespace vorn::routing

namespace vorn::gateway {

// True when the header is present with a visible-ASCII value that, as it stands (not trimmed),
// is "1", "true", "me" or "soul" in any ASCII case.
bool header_flag_set(const core::http::Headers& headers, std::string_view name);

// The client facts the request rules are matched on.
struct RequestClient {
    std::string client_name;  // display name of the user-agent ("本地客户端" without one)
    bool client_is_codex = false;
    bool operator==(const RequestClient&) const = default;
};
// `force_codex`, or a client name that is exactly "codex" in any ASCII case.
RequestClient request_client(const core::http::Headers& headers, bool force_codex);

// The request decision: the request rules that apply to this client, folded into one set
// (header rules, body-field rules, default max tokens, tool-text retry count, the Codex
// default switch), and whether the client is Codex.
struct RequestDecision {
    routing::EffectiveRequestRules rules;
    bool client_is_codex = false;
};
// Matches the rules (copied from the rule store) for the request's client. A header rule the
// resolution left out (only a hand-edited file holds one) is logged as refused.
RequestDecision resolve_request_decision(const std::vector<routing::RequestRule>& rules,
                                         const core::http::Headers& headers, bool force_codex,
                                         std::string_view request_id);

// The `max_tokens` fill of chat-completions requests: the decision's default max tokens, else
// 32768 for Codex unless a Codex rule switched that default off, else none.
inline constexpr std::uint32_t codex_default_max_tokens = 32768;
std::optional<std::uint32_t> max_tokens_fill(const RequestDecision& decision);

struct CandidateList {
    std::vector<routing::ProviderConfig> candidates;
    std::optional<std::string> box_id;             // the strategy box the candidates came from
    std::optional<std::uint64_t> box_cooldown_ms;  // that box's member cooldown
    bool operator==(const CandidateList&) const = default;
};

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
