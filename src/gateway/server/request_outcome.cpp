#include "gateway/server/request_outcome.hpp"
#include "core/http/headers.hpp"

#include "gateway/server/client_label.hpp"
#include "gateway/log_target.hpp"

namespace vorn::gateway {

std::string member_key(std::string_view box_id, const routing::ProviderConfig& candidate) {
    return routing::member_health_key(box_id, candidate.id, candidate.model_name);
}

std::string status_failure_text(std::uint16_t status, std::string_view body) {
    std::string out = "HTTP " + std::to_string(status) + " ";
    out += body;
    return out;
}

void note_member_failure(routing::MemberHealthMap& health, std::string_view box_id,
                         std::optional<std::uint64_t> box_cooldown_ms, const routing::ProviderConfig& candidate,
                         std::string failure_text, core::time::Instant now) {
    routing::record_member_failure(health, member_key(box_id, candidate), std::move(failure_text), box_cooldown_ms,
                                   now);
}

void note_member_success(routing::MemberHealthMap& health, std::string_view box_id,
                         const routing::ProviderConfig& candidate, std::uint64_t attempt_ms) {
    routing::record_member_success(health, member_key(box_id, candidate), attempt_ms);
}

OutcomeRecords record_request_outcome(const RequestOutcome& o, core::time::TimePoint now) {
    const auto ua = o.inbound.get("user-agent");
    const std::string_view user_agent = ua && visible_ascii(*ua) ? *ua : std::string_view();
    std::string client = request_client_label(o.inbound.get("x-vorn-client"), user_agent);
    const bool failover = o.attempt_index != 0;

    if (o.success) {
        core::log::info(log_target, "inbound request ok",
                   {{"request_id", o.request_id},
                    {"client", client},
                    {"provider", o.candidate.name},
                    {"model", o.candidate.model_name},
                    {"path", o.path},
                    {"failover", failover},
                    {"latency_ms", o.latency_ms}});
    } else {
        core::log::warn(log_target, "inbound request failed (non-2xx upstream)",
                   {{"request_id", o.request_id},
                    {"client", client},
                    {"provider", o.candidate.name},
                    {"model", o.candidate.model_name},
                    {"path", o.path},
                    {"latency_ms", o.latency_ms}});
    }

    OutcomeRecords out;
    // The texts are built in place; the client label, used last, moves into the traffic record.
    out.latest.provider_id = o.candidate.id;
    out.latest.provider_name = o.candidate.name;
    out.latest.path = o.path;
    out.latest.client = client;
    out.latest.mode = o.mode;
    out.latest.at = now;
    out.latest.failover = failover;
    out.latest.workspace_rules = o.rules_applied;
    out.traffic.client = user_agent;
    out.traffic.provider = o.candidate.name;
    out.traffic.model = o.candidate.model_name;
    out.traffic.path = o.path;
    out.traffic.latency_ms = o.latency_ms;
    out.traffic.success = o.success;
    out.traffic.label = std::move(client);
    return out;
}

}  // namespace vorn::gateway
