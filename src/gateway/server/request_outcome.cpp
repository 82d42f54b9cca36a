/*
 * Turns one finished upstream attempt into what is kept of it: a health update for a strategy-box
 * member, a log line, the latest-proxy record and the traffic record. log_request_outcome runs
 * first, because the texts it derives from the request headers feed both records. Nothing here
 * takes a lock; callers pass in the health map or store the returned values themselves.
 */
#include "gateway/server/request_outcome.hpp"
#include "core/http/headers.hpp"
#include "core/kept_text.hpp"

#include "gateway/server/client_label.hpp"
#include "gateway/log_target.hpp"

namespace vorn::gateway {

// Failure and success updates both build their key here, so they always meet in the same health
// record.
std::string member_key(std::string_view box_id, const routing::ProviderConfig& candidate) {
    return routing::member_health_key(box_id, candidate.id, candidate.model_name);
}

// The separator stays when the body is empty: status 502 without a body gives "HTTP 502 " with a
// trailing space.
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

OutcomeTexts log_request_outcome(const RequestOutcome& o) {
    OutcomeTexts t;
    const auto ua = o.inbound.get("user-agent");
    // The view points into the inbound headers, so the returned texts must not outlive them.
    t.user_agent = ua && visible_ascii(*ua) ? *ua : std::string_view();
    t.client = request_client_label(o.inbound.get("x-vorn-client"), t.user_agent);
    // Index 0 is the first candidate of the pass; index 2 means two stood before it.
    t.failover = o.attempt_index != 0;
    if (o.success) {
        core::log::info(log_target, "inbound request ok",
                   {{"request_id", o.request_id},
                    {"client", t.client},
                    {"provider", o.candidate.name},
                    {"model", o.candidate.model_name},
                    {"path", o.path},
                    {"failover", t.failover},
                    {"latency_ms", o.latency_ms}});
    } else {
        core::log::warn(log_target, "inbound request failed (non-2xx upstream)",
                   {{"request_id", o.request_id},
                    {"client", t.client},
                    {"provider", o.candidate.name},
                    {"model", o.candidate.model_name},
                    {"path", o.path},
                    {"latency_ms", o.latency_ms}});
    }
    return t;
}

// Copies the texts out of the outcome, whose members are mostly views, so the record can outlive
// the request.
void fill_last_proxy(LastProxy& out, const RequestOutcome& o, const OutcomeTexts& t, core::time::TimePoint now) {
    core::assign_over(out.provider_id, o.candidate.id);
    core::assign_over(out.provider_name, o.candidate.name);
    core::assign_over(out.path, o.path);
    core::assign_over(out.client, t.client);
    core::assign_over(out.mode, o.mode);
    out.at = now;
    out.failover = t.failover;
    out.workspace_rules = o.rules_applied;
}

// Valid only while both arguments live: the client view points into `t`, the path into the
// request.
TrafficRecordView traffic_record_view(const RequestOutcome& o, const OutcomeTexts& t) {
    return TrafficRecordView{t.user_agent, o.candidate.name, o.candidate.model_name, o.path,
                             o.latency_ms,  o.success,       std::string_view(t.client)};
}

OutcomeRecords record_request_outcome(const RequestOutcome& o, core::time::TimePoint now) {
    OutcomeTexts t = log_request_outcome(o);
    OutcomeRecords out;
    fill_last_proxy(out.latest, o, t, now);
    // Comes after fill_last_proxy, which still reads the client text that is moved away here.
    out.traffic = TrafficRecord{std::string(t.user_agent), o.candidate.name, o.candidate.model_name, std::string(o.path),
                                o.latency_ms,                o.success,        std::move(t.client)};
    return out;
}

}  // namespace vorn::gateway
