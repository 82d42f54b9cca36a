#include "gateway/paths/responses_native.hpp"

#include "core/json/parse.hpp"
#include "core/json/scan.hpp"
#include "core/json/write.hpp"
#include "core/text/text.hpp"
#include "gateway/paths/key_report.hpp"
#include "gateway/paths/answers.hpp"
#include "gateway/paths/candidates.hpp"
#include "gateway/paths/outcome_store.hpp"
#include "gateway/log_target.hpp"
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
    return core::json::write_sorted_sized(value, body.size() + model.size());
}

core::Result<std::string> set_body_model(const WorkingBody& body, std::string_view model) {
    if (body.sorted && !body.text.empty()) {
        const std::pair<std::string_view, std::string> set[] = {{"model", core::json::quoted(model)}};
        if (auto edited = core::json::set_sorted_members(body.text, set)) return std::move(*edited);
    }
    return set_body_model(std::string_view(body.text), model);
}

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
                  {{"request_id", req.request_id},
                   {"provider", candidate.name},
                   {"model", candidate.model_name},
                   {"native_base", native_base},
                   {"target_url", target_url},
                   {"path", "v1/responses"},
                   {"stream", req.stream},
                   {"mode", proxy_mode::native_responses_passthrough}}};
    auto sent = co_await send_once(state, req.timing, req.headers, candidate, routing.decision.rules.headers,
                                   req.request_id, attempt.is_free_route, std::move(send));
    if (!sent) co_return std::unexpected(std::move(sent.error()));

    if (auto* unreachable = std::get_if<Unreachable>(&*sent)) {
        core::log::warn(log_target, "native responses request failed, will try chat/completions",
                        {{"request_id", req.request_id},
                         {"provider", candidate.name},
                         {"error", unreachable->error.message}});
        co_return AttemptOutcome(FallBackToAdapter{});
    }
    if (auto* answer = std::get_if<core::http::ResponseStream>(&*sent)) {
        routing.record_success(attempt, "responses_native", proxy_mode::native_responses_passthrough);
        co_return AttemptOutcome(
            passthrough_answer(std::move(*answer), answer_account(req, candidate, routing.candidates)));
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
