#pragma once
// Storing what a finished attempt leaves: the outcome (log line, latest-proxy record, traffic
// count) and the circuit-breaker records of strategy-box members.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/time/clock.hpp"
#include "gateway/server/request_outcome.hpp"
#include "gateway/server/state_fwd.hpp"
#include "routing/records/provider.hpp"

namespace vorn::gateway {

struct CandidateList;  // gateway/paths/request_decision.hpp

// Logs the outcome, replaces the latest-proxy record and counts the request in the traffic
// statistics.
void store_request_outcome(const GatewayState& state, const RequestOutcome& outcome,
                           core::time::TimePoint now = core::time::now());

// The circuit-breaker records of a candidate that came from a strategy box (nothing happens for
// the default list).
void record_member_failure(const GatewayState& state, const CandidateList& list,
                           const routing::ProviderConfig& candidate, std::string failure_text,
                           core::time::Instant now);
void record_member_success(const GatewayState& state, const CandidateList& list,
                           const routing::ProviderConfig& candidate, std::uint64_t attempt_ms);
// The same for a member of the box `box_id` (on the real clock).
void record_member_failure(const GatewayState& state, std::string_view box_id,
                           std::optional<std::uint64_t> box_cooldown_ms, const routing::ProviderConfig& candidate,
                           std::string failure_text);
void record_member_success(const GatewayState& state, std::string_view box_id,
                           const routing::ProviderConfig& candidate, std::uint64_t attempt_ms);

}  // namespace vorn::gateway
