#include "gateway/paths/attempt/outcome_store.hpp"
#include "gateway/paths/attempt/request_decision.hpp"
#include "gateway/server/state.hpp"

namespace vorn::gateway {

void store_request_outcome(const GatewayState& state, const RequestOutcome& outcome, core::time::TimePoint now) {
    // The records are written over the worker's kept ones, from the texts the request holds.
    const OutcomeTexts texts = log_request_outcome(outcome);
    state->records.last_proxy.record(now, [&](LastProxy& last) { fill_last_proxy(last, outcome, texts, now); });
    record_traffic_request(state, traffic_record_view(outcome, texts));
}

void record_member_failure(const GatewayState& state, const CandidateList& list,
                           const routing::ProviderConfig& candidate, std::string failure_text,
                           core::time::Instant now) {
    if (!list.box_id) return;
    state->upstream.strategy.update([&](StrategyState& s) {
        note_member_failure(s.health, *list.box_id, list.box_cooldown_ms, candidate, std::move(failure_text), now);
    });
}

void record_member_failure(const GatewayState& state, std::string_view box_id,
                           std::optional<std::uint64_t> box_cooldown_ms, const routing::ProviderConfig& candidate,
                           std::string failure_text) {
    const auto now = core::time::steady_now();
    state->upstream.strategy.update([&](StrategyState& s) {
        note_member_failure(s.health, box_id, box_cooldown_ms, candidate, std::move(failure_text), now);
    });
}

void record_member_success(const GatewayState& state, std::string_view box_id,
                           const routing::ProviderConfig& candidate, std::uint64_t attempt_ms) {
    state->upstream.strategy.update([&](StrategyState& s) { note_member_success(s.health, box_id, candidate, attempt_ms); });
}

void record_member_success(const GatewayState& state, const CandidateList& list,
                           const routing::ProviderConfig& candidate, std::uint64_t attempt_ms) {
    if (!list.box_id) return;
    state->upstream.strategy.update([&](StrategyState& s) { note_member_success(s.health, *list.box_id, candidate, attempt_ms); });
}

}  // namespace vorn::gateway
