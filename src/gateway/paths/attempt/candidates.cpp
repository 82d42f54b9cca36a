#include "gateway/paths/attempt/candidates.hpp"
#include "gateway/paths/attempt/candidate_resolution.hpp"
#include "gateway/paths/attempt/box_turn.hpp"
#include "gateway/paths/attempt/request_decision.hpp"
#include "gateway/server/state_access.hpp"
#include "routing/records/request_rule.hpp"

#include "core/text/text.hpp"

namespace vorn::gateway {

RequestDecision request_decision(const GatewayState& state, const core::http::Headers& headers, bool force_codex,
                                 std::string_view request_id) {
    return resolve_request_decision(*request_rules_view(state), headers, force_codex, request_id);
}

CandidateList resolve_request_candidates(const GatewayState& state, const AppConfig& settings,
                                         std::string_view requested_model, core::time::Instant now) {
    const ProviderSettings ps = provider_settings(settings);
    const auto fallback = fallback_model_name(ps);

    std::optional<BoxTurn> turn = take_box_turn(state, requested_model, fallback, ps, now);
    CandidateList list = turn ? candidate_list(&turn->box, std::move(turn->candidates), ps)
                              : candidate_list(nullptr, {}, ps);

    assign_pool_keys(list, [&](const routing::ProviderConfig& c) { return choose_pool_key(state, c); });
    return list;
}

bool candidate_has_key(const routing::ProviderConfig& candidate) { return !core::text::trim(candidate.api_key).empty(); }

}  // namespace vorn::gateway
