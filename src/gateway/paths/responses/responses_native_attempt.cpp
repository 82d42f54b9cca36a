// The native Responses attempt of one candidate: the request forwarded to the candidate's own
// Responses API with its model set, and the answer relayed, refused or handed to the adapter way.

#include "core/text/text.hpp"
#include "gateway/log_target.hpp"
#include "gateway/paths/attempt/answers.hpp"
#include "gateway/server/key_report.hpp"
#include "gateway/server/request_outcome.hpp"
#include "gateway/paths/responses/responses_native.hpp"
#include "gateway/paths/responses/responses_path.hpp"
#include "gateway/paths/attempt/send_step.hpp"
#include "gateway/paths/attempt/upstream_request.hpp"
#include "routing/urls/url_join.hpp"

namespace vorn::gateway {

asio::awaitable<core::Result<AttemptOutcome>> native_responses_attempt(PassContext& routing,
                                                                      const PassAttempt& attempt) {
    const ProxyRequest& req = *routing.request;
    const routing::ProviderConfig& candidate = attempt.candidate;
    const GatewayState& state = req.state;

    const std::string native_base = normalize_native_base(candidate.base_url);
    auto body = set_body_model(routing.body, candidate.model_name);
    if (!body) co_return std::unexpected(std::move(body.error()));
    std::string prepared = apply_body_field_rules(std::move(*body), routing.decision.rules.body_fields, req.request_id);
    std::string target_url = routing::join_upstream_url(native_base, "v1/responses", req.query);

    SendPlan send{req.method, target_url, std::move(prepared), KeyStyle::Bearer, SendPlan::JsonType::Keep,
                  "proxying codex responses to upstream Responses API",
                  send_log_fields({{"request_id", req.request_id},
                                  {"provider", candidate.name},
                                  {"model", candidate.model_name},
                                  {"native_base", native_base},
                                  {"target_url", target_url},
                                  {"path", "v1/responses"},
                                  {"stream", req.stream},
                                  {"mode", proxy_mode::native_responses_passthrough}})};
    send.stream = routing.stream;
    auto sent = co_await send_once(state, req.timing, req.headers, candidate, routing.decision.rules.headers,
                                   req.request_id, attempt.is_free_route, std::move(send));
    if (!sent) co_return std::unexpected(std::move(sent.error()));

    if (auto* unreachable = std::get_if<Unreachable>(&*sent)) {
        // An upstream that stalled until the budget ran out gets no second try the adapter way.
        if (!routing.budget.allows_attempt(req.timing.steady_now() - attempt.started)) {
            if (routing.failures.first_time("provider request error", candidate.name, unreachable->error.message))
                core::log::warn(log_target, "provider request error",
                                {{"request_id", req.request_id},
                                 {"provider", candidate.name},
                                 {"error", unreachable->error.message}});
            co_return AttemptOutcome(failed_with(std::move(unreachable->verdict)));
        }
        core::log::warn(log_target, "native responses request failed, will try chat/completions",
                        {{"request_id", req.request_id},
                         {"provider", candidate.name},
                         {"error", unreachable->error.message}});
        co_return AttemptOutcome(FallBackToAdapter{});
    }
    if (auto* answer = std::get_if<core::http::ResponseStream>(&*sent)) {
        auto whole = co_await read_plain_answer(*answer, routing.stream);
        if (!whole && whole.error().cancelled) co_return std::unexpected(cancelled_error());
        if (!whole) {
            log_read_failure(routing, candidate, whole.error());
            co_return AttemptOutcome(
                failed_with(Retryable{std::chrono::seconds(2), RetryReason::Unavailable, true}));
        }
        routing.record_success(attempt, "responses_native", proxy_mode::native_responses_passthrough);
        co_return AttemptOutcome(passthrough_answer(std::move(*answer),
                                                    answer_account(req, candidate, routing.candidates),
                                                    std::move(*whole)));
    }

    auto& refused = std::get<Refused>(*sent);
    const FailedAnswer& failed = refused.failed;
    const std::string failure_text = status_failure_text(failed.status, failed.body);
    report_key_failure(state, candidate, failure_text);
    if (static_cast<int>(failed.status) >= 500 || attempt.is_free_route) {
        core::log::warn(log_target, "native responses upstream error, will try chat/completions",
                        {{"request_id", req.request_id},
                         {"provider", candidate.name},
                         {"model", candidate.model_name},
                         {"status", static_cast<int>(failed.status)},
                         {"body", core::text::mask_key_in(failed.body, candidate.api_key)}});
        co_return AttemptOutcome(FallBackToAdapter{});
    }
    co_return AttemptOutcome(AttemptFailed{std::move(refused.verdict), failure_text, true});
}

}  // namespace vorn::gateway
