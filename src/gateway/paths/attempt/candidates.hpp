#pragma once
// The request decision and the candidates of one request, read from the gateway's stores, and
// the cooldowns that keep a candidate out after a key failure. Each store is locked for one
// copy or one update only.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "core/http/headers.hpp"
#include "core/time/clock.hpp"
#include "gateway/server/state_fwd.hpp"
#include "routing/records/provider.hpp"

namespace vorn::gateway {

// Both in gateway/paths/request_decision.hpp, which a caller of the two functions below
// includes.
struct RequestDecision;
struct CandidateList;

// The request decision over a copy of the rule store.
RequestDecision request_decision(const GatewayState& state, const core::http::Headers& headers, bool force_codex,
                                 std::string_view request_id);

// The candidates for the requested model: a strategy box's members in its order for this turn
// (under the strategy store's write lock), else the default list; then each candidate's pool key
// (under the key-pool locks, one candidate at a time).
CandidateList resolve_request_candidates(const GatewayState& state, const AppConfig& settings,
                                         std::string_view requested_model,
                                         core::time::Instant now = core::time::steady_now());

// The pool key `resolve_request_candidates` gives a candidate: none when its provider has no
// pool or the pool no key to choose (the candidate keeps its own key then).
std::optional<std::string> choose_pool_key(const GatewayState& state, const routing::ProviderConfig& candidate);

// The error a path ends with when no candidate exists.
inline constexpr std::string_view no_candidates_error = "没有可用模型配置";

// The candidate's key with surrounding whitespace removed is not empty.
bool candidate_has_key(const routing::ProviderConfig& candidate);

// ---- cooldowns ----

// The remaining cooldown of `key`, or none when it may be tried (an expired entry is removed).
std::optional<std::chrono::nanoseconds> check_cooldown(const GatewayState& state, const std::string& key,
                                                       core::time::Instant now = core::time::steady_now());
void start_cooldown(const GatewayState& state, const std::string& key,
                    core::time::Instant now = core::time::steady_now());
void clear_cooldown(const GatewayState& state, const std::string& key);

}  // namespace vorn::gateway
