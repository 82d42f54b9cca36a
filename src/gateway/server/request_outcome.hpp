#pragma once
// The records a finished attempt leaves: the circuit-breaker health of a strategy-box member,
// the gateway's latest-proxy record, the traffic record and the outcome log line. Each is
// built here as a value; the caller stores it under the lock of its store.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/time/clock.hpp"
#include "gateway/server/traffic_stats.hpp"
#include "routing/records/provider.hpp"
#include "routing/strategy/member_health.hpp"

namespace vorn::core::http {
class Headers;  // core/http/headers.hpp
}  // namespace vorn::core::http

namespace vorn::gateway {

// The mode texts of the outcome records, one per way upstream (the same as the `mode` of the
// attempt's "proxying …" log line).
namespace proxy_mode {
inline constexpr std::string_view anthropic_native = "anthropic_native";
inline constexpr std::string_view openai_adapter = "openai_adapter";
inline constexpr std::string_view openai_direct = "openai_direct";
inline constexpr std::string_view native_responses_passthrough = "native_responses_passthrough";
inline constexpr std::string_view chat_completions_adapter = "chat_completions_adapter";
}  // namespace proxy_mode

// "<box id>::<candidate id>::<candidate model_name>".
std::string member_key(std::string_view box_id, const routing::ProviderConfig& candidate);

// The failure text of a non-2xx answer: "HTTP <status> <body>".
std::string status_failure_text(std::uint16_t status, std::string_view body);

// The circuit-breaker updates of one member, on the strategy store's health map.
void note_member_failure(routing::MemberHealthMap& health, std::string_view box_id,
                         std::optional<std::uint64_t> box_cooldown_ms, const routing::ProviderConfig& candidate,
                         std::string failure_text, core::time::Instant now);
void note_member_success(routing::MemberHealthMap& health, std::string_view box_id,
                         const routing::ProviderConfig& candidate, std::uint64_t attempt_ms);

// The gateway's latest-proxy record (the status view's `last_proxy_*` values).
struct LastProxy {
    std::string provider_id;
    std::string provider_name;
    std::string path;
    std::string client;
    std::string mode;
    core::time::TimePoint at{};
    bool failover = false;
    bool workspace_rules = false;
    bool operator==(const LastProxy&) const = default;
};

struct RequestOutcome {
    std::string_view request_id;
    const routing::ProviderConfig& candidate;
    std::string_view path;
    std::string_view mode;
    std::uint32_t attempt_index = 0;  // the candidate's position in its pass, from 0
    std::uint64_t latency_ms = 0;     // since the request began
    const core::http::Headers& inbound;
    bool success = false;  // the upstream status was 2xx
    bool rules_applied = false;
};

struct OutcomeRecords {
    LastProxy latest;     // replaces the gateway's latest-proxy record
    TrafficRecord traffic;  // counted in the traffic statistics
};

// What the outcome's records and log line take from the request, read from its headers once.
struct OutcomeTexts {
    std::string_view user_agent;  // the user-agent when it is visible ASCII, else empty
    std::string client;           // the client's label
    bool failover = false;        // another candidate was tried first
};

// Logs "inbound request ok" (INFO) or "inbound request failed (non-2xx upstream)" (WARN) and
// gives the texts the records are made of.
OutcomeTexts log_request_outcome(const RequestOutcome& outcome);
// Sets every part of a record (written over one kept before: its texts keep their room).
void fill_last_proxy(LastProxy& out, const RequestOutcome& outcome, const OutcomeTexts& texts,
                     core::time::TimePoint now);
// The traffic record as views of what the request and `texts` hold.
TrafficRecordView traffic_record_view(const RequestOutcome& outcome, const OutcomeTexts& texts);

// Logs the outcome and returns the two records to store.
OutcomeRecords record_request_outcome(const RequestOutcome& outcome, core::time::TimePoint now);

}  // namespace vorn::gateway
