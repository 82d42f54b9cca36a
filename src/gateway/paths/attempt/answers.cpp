/*
 * Builds the answers a path returns without converting them: a notice, or an upstream response
 * relayed with its usage observed. A relay needs an account from `answer_account` first, which
 * `passthrough_answer` then attaches to the body. For strategy-box candidates the account also
 * carries a hook that reports a later break to the circuit breaker.
 */
#include "gateway/paths/attempt/answers.hpp"

#include "gateway/accounting/relay.hpp"
#include "gateway/accounting/usage_account.hpp"
#include "gateway/server/key_report.hpp"
#include "gateway/paths/attempt/outcome_store.hpp"
#include "gateway/paths/attempt/request_decision.hpp"
#include "gateway/paths/attempt/upstream_request.hpp"
#include "gateway/server/access.hpp"

namespace vorn::gateway {

ProxyAnswer notice_answer(NoticeReply notice) {
    ProxyAnswer out;
    out.status = notice.status;
    out.headers.add("content-type", std::move(notice.content_type));
    if (!notice.cache_control.empty()) out.headers.add("cache-control", std::move(notice.cache_control));
    out.body = text_body(std::move(notice.body));
    return out;
}

UsageAccountPtr answer_account(const GatewayState& state, std::string_view request_id,
                               const core::http::Headers& inbound, const std::shared_ptr<const ClientIdentity>& identity,
                               const routing::ProviderConfig& candidate, const CandidateList& list,
                               const ProxyTiming& timing) {
    AccountingInputs in;
    in.request_id = std::string(request_id);
    in.state = state;
    // A request that presented a client key carries its client label already (made from the same
    // headers as accounting_labels makes it).
    if (identity) {
        in.client_label = identity->label;
        // The candidate's name is used directly, so `accounting_labels` need not go through the
        // headers again.
        in.channel_label = candidate.name;
    } else {
        AccountingLabels labels = accounting_labels(inbound, candidate);
        in.client_label = std::move(labels.client);
        in.channel_label = std::move(labels.provider);
    }
    in.key = upstream_key_identity(candidate);
    in.client = identity;
    if (list.box_id) {
        const core::time::Clock* clock = timing.clock;
        // Everything but the clock is captured by value, because the hook may fire after the
        // caller's references are gone. The clock behind the pointer must outlive the account.
        in.on_failure = [state, list, candidate, clock](const core::http::ClientError& error) {
            record_member_failure(state, list, candidate, error.message, clock->steady_now());
        };
    }
    return make_usage_account(std::move(in));
}

ProxyAnswer passthrough_answer(core::http::ResponseStream upstream, UsageAccountPtr account,
                               std::optional<std::string> whole) {
    ProxyAnswer out;
    out.status = upstream.status();
    // Copied before `upstream` may be moved from below.
    for (const auto& h : upstream.headers())
        if (!core::http::iequals(h.name, "content-length")) out.headers.add(h.name, h.value);
    // A body read earlier cannot be read from `upstream` again, so `whole` is served as text
    // instead; an empty `whole` still counts as read.
    BodyPtr body = whole ? text_body(std::move(*whole)) : upstream_body(std::move(upstream));
    out.body = usage_observer_body(std::move(body), std::move(account));
    return out;
}

}  // namespace vorn::gateway
