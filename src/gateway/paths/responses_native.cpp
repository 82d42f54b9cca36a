#include "gateway/paths/responses_native.hpp"

#include "core/json/parse.hpp"
#include "core/json/write.hpp"
#include "core/text/text.hpp"
#include "gateway/paths/key_report.hpp"
#include "gateway/paths/answers.hpp"
#include "gateway/paths/candidates.hpp"
#include "gateway/paths/outcome_store.hpp"
#include "gateway/paths/pipeline_log.hpp"
#include "gateway/paths/send_step.hpp"
#include "gateway/paths/tool_retry.hpp"
#include "gateway/accounting/relay.hpp"
#include "gateway/paths/responses_path.hpp"
#include "gateway/paths/upstream_request.hpp"
#include "routing/settings/base_url.hpp"
#include "routing/urls/url_join.hpp"

namespace vorn::gateway {

namespace {

bool contains(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

}  // namespace

bool is_volcengine_coding_endpoint(std::string_view base_url) {
    const std::string url = core::text::to_lower(normalize_native_base(base_url));
    const bool host = contains(url, routing::settings::volcengine_domain) || contains(url, "volcengine");
    const bool path = contains(url, "/api/coding") || contains(url, "/api/plan") || url.ends_with("/api/v3") ||
                      contains(url, "/coding/v3") || contains(url, "/plan/v3");
    return host && path;
}

bool is_ark_code_model(std::string_view model_name) { return contains(core::text::to_lower(model_name), "ark-code"); }

std::string normalize_native_base(std::string_view base_url) {
    std::string_view s = core::text::trim(base_url);
    while (!s.empty() && s.back() == '/') s.remove_suffix(1);
    return std::string(s);
}

core::Result<std::string> set_body_model(std::string_view body, std::string_view model) {
    core::json::Value value = core::json::Value::object();
    if (!body.empty()) {
        auto parsed = core::json::parse_value(body);
        if (!parsed) return std::unexpected(std::move(parsed.error()));
        value = std::move(*parsed);
    }
    if (value.is_object()) value.set("model", model);
    return core::json::write_sorted(value);
}

asio::awaitable<core::Result<ResponsesOutcome>> native_responses_attempt(ResponsesRouting& routing,
                                                                        const ResponsesAttempt& attempt) {
    const OpenAiRequest& req = routing.request;
    const routing::ProviderConfig& candidate = attempt.candidate;
    const GatewayState& state = req.state;

    const std::string native_base = normalize_native_base(candidate.base_url);
    auto body = set_body_model(req.body, candidate.model_name);
    if (!body) co_return std::unexpected(std::move(body.error()));
    std::string prepared = apply_body_field_rules(std::move(*body), routing.decision.rules.body_fields, req.request_id);
    std::string target_url = routing::join_upstream_url(native_base, "v1/responses", req.query);

    auto headers = prepare_upstream_headers(req.headers, candidate.api_key, KeyStyle::Bearer,
                                            routing.decision.rules.headers, req.request_id);
    if (!headers) co_return std::unexpected(std::move(headers.error()));

    core::log::info(log_target, "proxying codex responses to upstream Responses API",
                    {{"request_id", req.request_id},
                     {"provider", candidate.name},
                     {"model", candidate.model_name},
                     {"native_base", native_base},
                     {"target_url", target_url},
                     {"path", "v1/responses"},
                     {"stream", req.stream},
                     {"mode", proxy_mode::native_responses_passthrough}});

    AttemptRequest outgoing{req.method, target_url, std::move(*headers), std::move(prepared)};
    auto sent = co_await send_attempt(state, req.timing, std::move(outgoing));
    report_key_used(state, candidate, req.request_id);

    if (!sent) {
        core::log::warn(log_target, "native responses request failed, will try chat/completions",
                        {{"request_id", req.request_id}, {"provider", candidate.name}, {"error", sent.error().message}});
        report_key_failure(state, candidate, sent.error().message);
        co_return FallBackToAdapter{};
    }

    const int status = sent->status();
    if (status >= 200 && status < 300) {
        clear_cooldown(state, attempt.cooldown_key);
        store_request_outcome(state,
                              RequestOutcome{req.request_id, candidate, "responses_native",
                                             proxy_mode::native_responses_passthrough,
                                             static_cast<std::uint32_t>(attempt.index),
                                             millis_since(req.timing, routing.started), req.headers, true,
                                             req.rules_applied},
                              req.timing.now());
        record_member_success(state, routing.candidates, candidate, millis_since(req.timing, attempt.started));
        co_return passthrough_answer(std::move(*sent), answer_account(req, candidate, routing.candidates));
    }

    FailedAnswer failed = co_await read_failed_answer(*sent);
    const std::string failure_text = status_failure_text(failed.status, failed.body);
    if (status >= 500 || attempt.is_free_route) {
        core::log::warn(log_target, "native responses upstream error, will try chat/completions",
                        {{"request_id", req.request_id},
                         {"provider", candidate.name},
                         {"model", candidate.model_name},
                         {"status", status},
                         {"body", core::text::mask_key_in(failed.body, candidate.api_key)}});
        report_key_failure(state, candidate, failure_text);
        co_return FallBackToAdapter{};
    }

    const FailureClass verdict = classify_failed_answer(failed, attempt.has_key, attempt.is_free_route, req.timing);
    report_key_failure(state, candidate, failure_text);
    record_member_failure(state, routing.candidates, candidate, failure_text, req.timing.steady_now());
    if (auto notice = routing.note_failure(verdict)) co_return std::move(*notice);
    co_return EndPass{};
}

}  // namespace vorn::gateway
