#pragma once
// The steps of an upstream attempt that every proxy path takes on the shared gateway state:
// candidate resolution over the stores, the 30-second candidate cooldown, the circuit-breaker
// records of strategy-box members, the outcome record of a finished request, reading a failed
// answer for its classification, the accounting object of an answer and notices as answers.
//
// Each call takes the lock of one store for one copy or update, never across an upstream
// request or a wait, and never two locks at once.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/http/client.hpp"
#include "core/http/headers.hpp"
#include "gateway/access.hpp"
#include "gateway/body.hpp"
#include "gateway/usage_account.hpp"
#include "gateway/notices.hpp"
#include "gateway/request_decision.hpp"
#include "gateway/request_outcome.hpp"
#include "gateway/state.hpp"
#include "routing/records/provider.hpp"

namespace vorn::gateway {

// ---- candidates ----

// The candidates for the requested model (the strategy box's turn under the strategy lock,
// else the default list), then each candidate's key-pool key (selected with the shared
// rotation counters).
CandidateList resolve_request_candidates(const GatewayState& state, const AppConfig& settings,
                                         std::string_view requested_model);

// ---- cooldown (the state's cooldown map; `cooldown_period` of attempt_list.hpp) ----

// The remaining cooldown of `key`, or none when it may be tried (an expired entry is removed).
std::optional<std::chrono::nanoseconds> check_cooldown(const GatewayState& state, const std::string& key);
void start_cooldown(const GatewayState& state, const std::string& key);
void clear_cooldown(const GatewayState& state, const std::string& key);

// ---- circuit breaker of strategy-box members ----

void record_member_failure(const GatewayState& state, std::string_view box_id,
                           std::optional<std::uint64_t> box_cooldown_ms, const routing::ProviderConfig& candidate,
                           std::string failure_text);
void record_member_success(const GatewayState& state, std::string_view box_id,
                           const routing::ProviderConfig& candidate, std::uint64_t attempt_ms);

// ---- outcome ----

// Logs the finished request, replaces the latest-proxy record and counts it in the traffic
// statistics.
void store_request_outcome(const GatewayState& state, const RequestOutcome& outcome);

// ---- failed answers ----

// Failed answers are read for their classification up to this many bytes.
inline constexpr std::size_t failed_body_limit = 64u * 1024u;

// The rest of a failed answer's body as UTF-8 text (invalid sequences replaced); the empty
// text when it is longer than `limit` or its reading fails.
asio::awaitable<std::string> read_failed_body(core::http::ResponseStream& answer,
                                              std::size_t limit = failed_body_limit);

// A POST to an upstream with the gateway's time limits of an attempt (connect 15 s, head
// 600 s, 300 s of silence between body bytes, no overall limit).
core::http::ClientRequest upstream_post(std::string url, core::http::Headers headers, std::string body);

// A notice as the answer a path returns.
ProxyAnswer notice_answer(NoticeReply reply);

// ---- accounting ----

// The one accounting object of an attempt's answer: the request's client label and the
// candidate's name for the traffic statistics, the candidate's key for its pool entry, the
// client key that asked.
UsageAccountPtr attempt_account(const GatewayState& state, std::string_view request_id,
                                const core::http::Headers& inbound, const routing::ProviderConfig& candidate,
                                const std::optional<ClientIdentity>& identity);

// Whole milliseconds since `start`.
std::uint64_t millis_since(core::time::Instant start);

}  // namespace vorn::gateway
