#include "gateway/paths/attempt/send_step.hpp"
#include "core/runtime.hpp"
#include "gateway/server/state_access.hpp"

#include "gateway/paths/attempt/candidates.hpp"
#include "gateway/server/client_label.hpp"
#include "gateway/server/key_report.hpp"
#include "gateway/log_target.hpp"

namespace vorn::gateway {

core::Error cancelled_error() { return core::Error("request cancelled"); }

bool is_event_stream(const core::http::Headers& headers) {
    auto type = headers.get("content-type");
    return type && visible_ascii(*type) && type->find("text/event-stream") != std::string_view::npos;
}

asio::awaitable<core::http::ClientResult<core::http::ResponseStream>> send_attempt(const GatewayState& state,
                                                                                   const ProxyTiming& timing,
                                                                                   AttemptRequest request,
                                                                                   bool stream) {
    core::http::ClientRequest req;
    req.method = std::move(request.method);
    req.url = std::move(request.url);
    req.headers = std::move(request.headers);
    req.body = std::move(request.body);
    req.timeouts = timing.upstream.for_attempt(stream);
    // The client is made with the gateway state and lives as long as it; the request moves
    // into the send.
    return upstream_client(state)->send(std::move(req));
}

asio::awaitable<core::http::ClientResult<std::optional<std::string>>> read_plain_answer(
    core::http::ResponseStream& answer, bool stream) {
    if (stream) co_return std::optional<std::string>{};
    auto whole = co_await answer.read_all(core::http::max_body_bytes);
    if (!whole) co_return std::unexpected(std::move(whole.error()));
    co_return std::optional<std::string>(std::move(*whole));
}

asio::awaitable<core::Result<SendOutcome>> send_once(const GatewayState& state, const ProxyTiming& timing,
                                                     const core::http::Headers& inbound,
                                                     const routing::ProviderConfig& candidate,
                                                     RulePairs rule_headers, std::string_view request_id,
                                                     bool is_free_route, SendPlan plan) {
    auto headers = prepare_upstream_headers(inbound, candidate.api_key, plan.key_style, rule_headers, request_id);
    if (!headers) co_return std::unexpected(std::move(headers.error()));
    switch (plan.json_type) {
        case SendPlan::JsonType::Keep:
            break;
        case SendPlan::JsonType::WhenMissing:
            if (!headers->contains("content-type")) headers->add("content-type", "application/json");
            break;
        case SendPlan::JsonType::Always:
            headers->set("content-type", "application/json");
            break;
    }
    core::log::event(core::log::Level::Info, log_target, plan.log_message, plan.log_fields);

    AttemptRequest outgoing{std::move(plan.method), std::move(plan.url), std::move(*headers), std::move(plan.body)};
    auto sent = co_await send_attempt(state, timing, std::move(outgoing), plan.stream);
    if (!sent && sent.error().cancelled) co_return std::unexpected(cancelled_error());
    report_key_used(state, candidate, request_id);
    if (!sent) {
        report_key_failure(state, candidate, sent.error().message);
        FailureClass verdict = classify_transport_failure(sent.error().kind);
        co_return SendOutcome(Unreachable{std::move(sent.error()), std::move(verdict)});
    }
    const int status = sent->status();
    if (status >= 200 && status <= 299) {
        // A streamed attempt answered with a whole (not event-stream) body: the attempt's limits
        // were set before the answer's kind was known, and a whole answer is held to the plain
        // attempt's whole-answer deadline, so one that trickles in cannot hold the attempt open.
        if (plan.stream && !is_event_stream(sent->headers())) sent->limit_whole(timing.upstream.plain_whole);
        co_return SendOutcome(std::move(*sent));
    }
    FailedAnswer failed = co_await read_failed_answer(*sent, plan.failure_limit);
    if (co_await core::cancelled()) co_return std::unexpected(cancelled_error());
    FailureClass verdict = classify_failed_answer(failed, candidate_has_key(candidate), is_free_route, timing);
    co_return SendOutcome(Refused{std::move(failed), std::move(verdict)});
}

}  // namespace vorn::gateway
