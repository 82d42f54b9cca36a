#include "gateway/paths/chat_path.hpp"

#include <algorithm>

#include "core/text/text.hpp"
#include "gateway/paths/attempt_list.hpp"
#include "gateway/paths/key_report.hpp"
#include "gateway/paths/pipeline_log.hpp"
#include "gateway/accounting/relay.hpp"
#include "gateway/paths/retry_budget.hpp"
#include "gateway/accounting/tool_check.hpp"
#include "gateway/paths/upstream_request.hpp"
#include "routing/urls/url_join.hpp"

namespace vorn::gateway {

namespace {

// What one candidate's attempt ends with.
struct NextAttempt {};
using AttemptEnd = std::variant<ProxyAnswer, NextAttempt>;

struct ChatRouting {
    const OpenAiRequest& request;
    RequestDecision decision;
    CandidateList candidates;
    std::optional<std::uint32_t> fill;
    bool has_tools = false;
    std::string working_body;
    FailureSummary summary;
    RetryBudget budget;
    core::time::Instant started;
    std::uint32_t pass = 0;

    ProxyAnswer notice(NoticeKind kind) const {
        return notice_answer(notice_response(ClientFormat::ChatCompletions, request.requested_model, kind,
                                             request.stream));
    }
};

struct ChatAttempt {
    const routing::ProviderConfig& candidate;
    std::size_t position = 0;
    std::size_t attempts = 0;
    std::string cooldown_key;
    bool is_free_route = false;
    core::time::Instant started;
};

// The bookkeeping of a failed attempt: the breaker record (for box candidates), then the
// summary; a terminal verdict answers with its notice, a key failure also starts the cooldown.
std::optional<ProxyAnswer> fail_attempt(ChatRouting& r, const ChatAttempt& a, const FailureClass& verdict) {
    const OpenAiRequest& req = r.request;
    record_member_failure(req.state, r.candidates, a.candidate, failure_debug_text(verdict), req.timing.steady_now());
    auto kind = r.summary.note(verdict);
    if (!kind) return std::nullopt;
    if (*kind == NoticeKind::Auth) start_cooldown(req.state, a.cooldown_key, req.timing.steady_now());
    return r.notice(*kind);
}

void record_success(ChatRouting& r, const ChatAttempt& a) {
    const OpenAiRequest& req = r.request;
    clear_cooldown(req.state, a.cooldown_key);
    store_request_outcome(req.state,
                          RequestOutcome{req.request_id, a.candidate, req.path, proxy_mode::openai_direct,
                                         static_cast<std::uint32_t>(a.position), millis_since(req.timing, r.started),
                                         req.headers, true, req.rules_applied},
                          req.timing.now());
    record_member_success(req.state, r.candidates, a.candidate, millis_since(req.timing, a.started));
}

const FailureClass read_failure_verdict = Retryable{std::chrono::seconds(2), RetryReason::Unavailable};

asio::awaitable<core::Result<AttemptEnd>> chat_attempt(ChatRouting& r, const ChatAttempt& a) {
    const OpenAiRequest& req = r.request;
    const GatewayState& state = req.state;
    const routing::ProviderConfig& c = a.candidate;

    const std::string url = routing::join_upstream_url(c.base_url, req.path, req.query);
    std::string body =
        prepare_chat_body(r.working_body, c.model_name, r.fill.has_value(), r.fill.value_or(0), req.request_id);
    const bool has_key = candidate_has_key(c);
    const ToolRetryPlan plan = tool_retry_plan(c, a.is_free_route, a.position, a.attempts, r.decision);
    std::uint32_t try_index = 0;

    for (;;) {
        auto headers =
            prepare_upstream_headers(req.headers, c.api_key, KeyStyle::Bearer, r.decision.rules.headers, req.request_id);
        if (!headers) co_return std::unexpected(std::move(headers.error()));
        core::log::info(log_target, "proxying request",
                        {{"request_id", req.request_id},
                         {"provider", c.name},
                         {"model", c.model_name},
                         {"base_url", c.base_url},
                         {"path", req.path},
                         {"pass", r.pass}});
        // Only a request with tools may be sent again (the tool-call check); otherwise the body
        // is handed over, not copied.
        std::string sent_body = r.has_tools ? std::string(body) : std::move(body);
        AttemptRequest outgoing{req.method, url, std::move(*headers), std::move(sent_body)};
        auto sent = co_await send_attempt(state, req.timing, std::move(outgoing));
        report_key_used(state, c, req.request_id);

        if (!sent) {
            core::log::warn(log_target, "provider request error",
                            {{"request_id", req.request_id}, {"provider", c.name}, {"error", sent.error().message}});
            report_key_failure(state, c, sent.error().message);
            if (auto notice = fail_attempt(r, a, classify_transport_failure(sent.error().kind)))
                co_return AttemptEnd(std::move(*notice));
            co_return AttemptEnd(NextAttempt{});
        }

        const int status = sent->status();
        if (status < 200 || status >= 300) {
            FailedAnswer failed = co_await read_failed_answer(*sent);
            core::log::warn(log_target, "provider returned error",
                            {{"request_id", req.request_id},
                             {"provider", c.name},
                             {"model", c.model_name},
                             {"status", status},
                             {"body", core::text::mask_key_in(failed.body, c.api_key)}});
            report_key_failure(state, c, status_failure_text(failed.status, failed.body));
            const FailureClass verdict = classify_failed_answer(failed, has_key, a.is_free_route, req.timing);
            if (auto notice = fail_attempt(r, a, verdict)) co_return AttemptEnd(std::move(*notice));
            co_return AttemptEnd(NextAttempt{});
        }

        if (!r.has_tools) {
            record_success(r, a);
            co_return AttemptEnd(relay_upstream_answer(std::move(*sent), answer_account(req, c, r.candidates),
                                                       req.requested_model));
        }

        // A request with tools: look at the answer before committing to it.
        BodyPtr upstream = upstream_body(std::move(*sent));
        core::http::ClientResult<PeekedAnswer> peeked;
        if (req.stream) peeked = co_await peek_stream_for_tool_call(std::move(upstream));
        else peeked = co_await read_json_answer_for_tool_call(std::move(upstream));
        if (!peeked) {
            core::log::warn(log_target, "读取上游回复失败",
                            {{"request_id", req.request_id}, {"provider", c.name}, {"error", peeked.error().message}});
            if (auto notice = fail_attempt(r, a, read_failure_verdict)) co_return AttemptEnd(std::move(*notice));
            co_return AttemptEnd(NextAttempt{});
        }
        if (!peeked->tool_call_seen) {
            const ToolRetryStep step = tool_retry_step(plan, ++try_index, req.request_id, c);
            if (step == ToolRetryStep::AskAgain) continue;
            if (step == ToolRetryStep::Switch) co_return AttemptEnd(NextAttempt{});
        }
        record_success(r, a);
        auto account = answer_account(req, c, r.candidates);
        if (req.stream)
            co_return AttemptEnd(replay_peeked_stream(std::move(*peeked), std::move(account), req.requested_model));
        std::string whole;
        for (const auto& chunk : peeked->chunks) whole += chunk;
        co_return AttemptEnd(finish_buffered_chat_answer(whole, req.requested_model, account));
    }
}

asio::awaitable<ProxyAnswer> chat_entry(OpenAiRequest request, bool stream) {
    auto answer = co_await proxy_chat_completions(request);
    if (answer) co_return std::move(*answer);
    core::log::warn(log_target, "chat 上游失败，改为会话内提示",
                    {{"request_id", request.request_id}, {"error", answer.error().chain()}});
    co_return notice_answer(
        notice_response(ClientFormat::ChatCompletions, request.requested_model, NoticeKind::UpstreamDown, stream));
}

}  // namespace

asio::awaitable<core::Result<ProxyAnswer>> proxy_chat_completions(const OpenAiRequest& request) {
    const GatewayState& state = request.state;
    const ProxyTiming& timing = request.timing;
    const AppConfig& settings = *request.settings;

    ChatRouting r{request,
                  request_decision(state, request.headers, false, request.request_id),
                  resolve_request_candidates(state, settings, request.requested_model, timing.steady_now()),
                  std::nullopt,
                  body_has_tools(request.body),
                  {},
                  {},
                  retry_budget_from_settings(settings),
                  timing.steady_now(),
                  0};
    if (r.candidates.candidates.empty()) co_return core::fail(std::string(no_candidates_error));
    r.fill = max_tokens_fill(r.decision);
    r.working_body = apply_body_field_rules(request.body, r.decision.rules.body_fields, request.request_id);

    for (std::uint32_t pass = 0; pass < max_passes; ++pass) {
        r.pass = pass;
        r.summary.start_pass();
        const auto attempts = build_attempt_list(r.candidates.candidates, settings.failover_enabled);
        bool tried_in_pass = false;
        std::optional<std::chrono::nanoseconds> shortest_cooldown;

        for (std::size_t position = 0; position < attempts.size(); ++position) {
            const routing::ProviderConfig& candidate = attempts[position];
            ChatAttempt a{candidate, position, attempts.size(), cooldown_key(candidate),
                          routing::is_free_channel(candidate), {}};
            if (a.is_free_route) r.summary.free_route_tried = true;
            if (auto remaining = check_cooldown(state, a.cooldown_key, timing.steady_now())) {
                shortest_cooldown = shortest_cooldown ? std::min(*shortest_cooldown, *remaining) : *remaining;
                continue;
            }
            tried_in_pass = true;
            a.started = timing.steady_now();
            auto end = co_await chat_attempt(r, a);
            if (!end) co_return std::unexpected(std::move(end.error()));
            if (auto* answer = std::get_if<ProxyAnswer>(&*end)) co_return std::move(*answer);
        }

        if (!tried_in_pass && shortest_cooldown) r.summary.note_all_cooling(*shortest_cooldown);
        PassOutcome next = wait_or_give_up(request.requested_model, request.request_id, r.summary, r.budget, pass,
                                           ClientFormat::ChatCompletions, request.stream);
        if (auto* give_up = std::get_if<GiveUp>(&next)) co_return notice_answer(give_up->reply);
        co_await wait_between_passes(timing, std::get<RetryAfterWait>(next).wait);
    }
    co_return r.notice(give_up_kind(r.summary));
}

asio::awaitable<ProxyAnswer> handle_chat_completions_stream(OpenAiRequest request) {
    return chat_entry(std::move(request), true);
}

asio::awaitable<ProxyAnswer> handle_chat_completions_json(OpenAiRequest request) {
    return chat_entry(std::move(request), false);
}

}  // namespace vorn::gateway
