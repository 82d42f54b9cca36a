// The chat-completions adapter attempt of the Responses path: the Responses request converted to
// chat-completions for one candidate, sent to its chat-completions endpoint, and the answer
// converted back (streamed event by event, or as one Responses object). The candidate may be
// tried again: for a request with tools when an answer has no tool call, and once in command
// mode when the upstream says it does not take tools.

#include "adapters/common/command_mode.hpp"
#include "adapters/common/token_estimate.hpp"
#include "adapters/responses_chat/translator.hpp"
#include "core/text/text.hpp"
#include "gateway/paths/key_report.hpp"
#include "gateway/paths/pipeline_log.hpp"
#include "gateway/accounting/relay.hpp"
#include "gateway/paths/responses_path.hpp"
#include "gateway/accounting/tool_check.hpp"
#include "gateway/paths/translated_stream.hpp"
#include "gateway/paths/upstream_request.hpp"
#include "routing/urls/url_join.hpp"

namespace vorn::gateway {

namespace {

namespace common = adapters::common;
using adapters::responses_chat::ResponsesChatTranslator;

constexpr std::size_t answer_body_limit = 64u * 1024u * 1024u;

// The per-candidate state of the attempt.
struct AdapterTry {
    ResponsesRouting& routing;
    const ResponsesAttempt& attempt;
    bool chat_has_tools = false;
    bool command_mode_used = false;

    const OpenAiRequest& req() const { return routing.request; }
    const routing::ProviderConfig& candidate() const { return attempt.candidate; }

    // The command-mode fallback: for a request with tools whose upstream says it does not take
    // them, once per candidate.
    bool take_command_mode(ResponsesChatTranslator& translator, std::string_view answer_text, int status) {
        if (!chat_has_tools || command_mode_used || !common::error_says_tools_unsupported(answer_text)) return false;
        core::log::warn(log_target, "上游不支持 function calling，改走命令模式重试",
                        {{"request_id", req().request_id},
                         {"provider", candidate().name},
                         {"model", candidate().model_name},
                         {"status", status}});
        translator.enter_command_mode();
        command_mode_used = true;
        return true;
    }

    // Failing the candidate on an answer: key failure, breaker record, outcome bookkeeping.
    ResponsesOutcome fail_with_answer(const FailedAnswer& failed) {
        const std::string text = status_failure_text(failed.status, failed.body);
        report_key_failure(req().state, candidate(), text);
        record_member_failure(req().state, routing.candidates, candidate(), text, req().timing.steady_now());
        const FailureClass verdict =
            classify_failed_answer(failed, attempt.has_key, attempt.is_free_route, req().timing);
        if (auto notice = routing.note_failure(verdict)) return std::move(*notice);
        return NextCandidate{};
    }

    // Failing the candidate on a transport error (no answer, or an answer that could not be read).
    ResponsesOutcome fail_with_error(const core::http::ClientError& error) {
        report_key_failure(req().state, candidate(), error.message);
        record_member_failure(req().state, routing.candidates, candidate(), error.message, req().timing.steady_now());
        routing.note_transport_failure();
        return NextCandidate{};
    }

    void record_success() {
        const OpenAiRequest& r = req();
        clear_cooldown(r.state, attempt.cooldown_key);
        store_request_outcome(r.state,
                              RequestOutcome{r.request_id, candidate(), "chat_completions_adapter",
                                             proxy_mode::chat_completions_adapter,
                                             static_cast<std::uint32_t>(attempt.index),
                                             millis_since(r.timing, routing.started), r.headers, true,
                                             r.rules_applied},
                              r.timing.now());
        record_member_success(r.state, routing.candidates, candidate(), millis_since(r.timing, attempt.started));
    }
};

FailedAnswer failed_from_report(const common::UpstreamErrorReport& report) {
    return FailedAnswer{report.status, report.body, std::nullopt};
}

ProxyAnswer event_stream_answer(BodyPtr body) {
    ProxyAnswer out;
    out.status = 200;
    out.headers.add("content-type", std::string(event_stream_content_type));
    out.headers.add("cache-control", "no-cache");
    out.body = std::move(body);
    return out;
}

}  // namespace

asio::awaitable<core::Result<ResponsesOutcome>> chat_adapter_attempt(ResponsesRouting& routing,
                                                                    const ResponsesAttempt& attempt) {
    const OpenAiRequest& req = routing.request;
    const routing::ProviderConfig& c = attempt.candidate;
    const GatewayState& state = req.state;
    const auto& rules = routing.decision.rules;

    auto created = ResponsesChatTranslator::create(req.body, req.requested_model, *req.timing.clock);
    if (!created) co_return std::unexpected(std::move(created.error()));
    ResponsesChatTranslator& translator = **created;
    // The Responses way always fills a missing output limit (a rule may give another value or
    // switch the fill off): the rules see this request as Codex's.
    const std::optional<std::uint32_t> fill = max_tokens_fill(routing.decision);
    auto first = translator.chat_request(c.model_name, fill);
    if (!first) co_return std::unexpected(std::move(first.error()));
    std::string prepared = apply_body_field_rules(std::move(*first), rules.body_fields, req.request_id);
    const std::string target_url = routing::join_upstream_url(c.base_url, "v1/chat/completions", req.query);

    AdapterTry t{routing, attempt, common::request_has_tools(prepared), false};
    const ToolRetryPlan plan = tool_retry_plan(c, attempt.is_free_route, attempt.index, attempt.attempts,
                                               routing.decision);
    std::uint32_t try_index = 0;

    for (;;) {
        // Only a request with tools is sent again (command mode, the tool-call check); otherwise
        // the prepared body is handed over, not copied.
        std::string body;
        if (translator.command_mode()) {
            auto rewritten = translator.chat_request(c.model_name, fill);
            if (!rewritten) co_return std::unexpected(std::move(rewritten.error()));
            body = apply_body_field_rules(std::move(*rewritten), rules.body_fields, req.request_id);
        } else {
            body = t.chat_has_tools ? prepared : std::move(prepared);
        }
        auto headers = prepare_upstream_headers(req.headers, c.api_key, KeyStyle::Bearer, rules.headers, req.request_id);
        if (!headers) co_return std::unexpected(std::move(headers.error()));
        core::log::info(log_target, "proxying codex responses via chat completions",
                        {{"request_id", req.request_id},
                         {"provider", c.name},
                         {"model", c.model_name},
                         {"base_url", c.base_url},
                         {"target_url", target_url},
                         {"path", "v1/responses"},
                         {"stream", req.stream},
                         {"attempt", attempt.index},
                         {"mode", proxy_mode::chat_completions_adapter},
                         {"command_mode", translator.command_mode()},
                         {"custom_tools", translator.context().custom_tools.size()}});

        // The request estimate of this try, for the log of a whole answer without usage.
        const std::uint64_t input_estimate = req.stream ? 0 : estimate_request_tokens(body);
        AttemptRequest outgoing{req.method, target_url, std::move(*headers), std::move(body)};
        auto sent = co_await send_attempt(state, req.timing, std::move(outgoing));
        report_key_used(state, c, req.request_id);
        if (!sent) {
            core::log::warn(log_target, req.stream ? "codex chat stream request error" : "codex responses request error",
                            {{"request_id", req.request_id}, {"provider", c.name}, {"error", sent.error().message}});
            co_return t.fail_with_error(sent.error());
        }

        const int status = sent->status();
        if (status < 200 || status >= 300) {
            FailedAnswer failed = co_await read_failed_answer(*sent);
            if (status < 500 && t.take_command_mode(translator, failed.body, status)) continue;
            if (req.stream || status < 500) {
                std::string_view message = !req.stream         ? "upstream error for codex responses"
                                           : status >= 500      ? "codex chat stream upstream error, trying next attempt"
                                                                : "codex chat stream upstream error";
                core::log::warn(log_target, message,
                                {{"request_id", req.request_id},
                                 {"provider", c.name},
                                 {"model", c.model_name},
                                 {"status", status},
                                 {"body", core::text::mask_key_in(failed.body, c.api_key)}});
            }
            co_return t.fail_with_answer(failed);
        }

        // An upstream that answers a streamed request with one JSON document gets the whole-answer
        // conversion, sent as the client's event sequence.
        const bool whole_json = req.stream && core::text::to_lower(sent->headers().get_or("content-type", ""))
                                                      .starts_with("application/json");
        if (req.stream && !whole_json) {
            BodyPtr upstream = upstream_body(std::move(*sent));
            bool tool_call_seen = true;
            if (t.chat_has_tools) {
                auto peeked = co_await peek_stream_for_tool_call(std::move(upstream));
                if (!peeked) {
                    core::log::warn(log_target, "读取 Codex 上游流失败",
                                    {{"request_id", req.request_id}, {"provider", c.name}, {"error", peeked.error().message}});
                    routing.note_transport_failure();
                    co_return NextCandidate{};
                }
                tool_call_seen = peeked->tool_call_seen;
                upstream = std::make_unique<ReplayStream>(std::move(peeked->chunks), std::move(peeked->rest));
            }
            auto account = answer_account(req, c, routing.candidates);
            auto translated = std::make_unique<TranslatedStream>(std::move(upstream), translator.open_stream(), account);
            // Not committed yet: an error chunk as the first payload fails the attempt over.
            auto primed = co_await translated->prime();
            if (!primed) {
                core::log::warn(log_target, "读取 Codex 上游流失败",
                                {{"request_id", req.request_id}, {"provider", c.name}, {"error", primed.error().message}});
                routing.note_transport_failure();
                co_return NextCandidate{};
            }
            if (*primed) {
                const common::UpstreamErrorReport& report = **primed;
                if (report.status < 500 && t.take_command_mode(translator, report.body, report.status)) continue;
                core::log::warn(log_target,
                                report.status >= 500 ? "codex chat stream upstream error, trying next attempt"
                                                     : "codex chat stream upstream error",
                                {{"request_id", req.request_id},
                                 {"provider", c.name},
                                 {"model", c.model_name},
                                 {"status", report.status},
                                 {"body", core::text::mask_key_in(report.body, c.api_key)}});
                co_return t.fail_with_answer(failed_from_report(report));
            }
            if (!tool_call_seen) {
                const ToolRetryStep step = tool_retry_step(plan, ++try_index, req.request_id, c);
                if (step == ToolRetryStep::AskAgain) continue;
                if (step == ToolRetryStep::Switch) co_return NextCandidate{};
            }
            t.record_success();
            co_return event_stream_answer(usage_observer_body(std::move(translated), std::move(account)));
        }

        auto whole = co_await sent->read_all(answer_body_limit);
        if (!whole) {
            core::log::warn(log_target, "codex responses request error",
                            {{"request_id", req.request_id}, {"provider", c.name}, {"error", whole.error().message}});
            co_return t.fail_with_error(whole.error());
        }
        auto converted = translator.whole_answer(*whole, req.stream);
        if (!converted) co_return std::unexpected(std::move(converted.error()));
        if (const auto* report = std::get_if<common::UpstreamErrorReport>(&*converted)) {
            // A success status carrying an error: a failed attempt, never an empty success.
            if (t.take_command_mode(translator, report->body, report->status)) continue;
            core::log::warn(log_target, "upstream error for codex responses",
                            {{"request_id", req.request_id},
                             {"provider", c.name},
                             {"model", c.model_name},
                             {"status", report->status},
                             {"body", core::text::mask_key_in(report->body, c.api_key)}});
            co_return t.fail_with_answer(failed_from_report(*report));
        }
        if (t.chat_has_tools && json_answer_lacks_tool_call(*whole)) {
            const ToolRetryStep step = tool_retry_step(plan, ++try_index, req.request_id, c);
            if (step == ToolRetryStep::AskAgain) continue;
            if (step == ToolRetryStep::Switch) co_return NextCandidate{};
        }
        t.record_success();
        auto account = answer_account(req, c, routing.candidates);
        account->observe_body(*whole);
        auto& answer = std::get<common::TranslatedAnswer>(*converted);
        account->note_output(answer.body);
        if (req.stream) {
            account->finish();
            co_return event_stream_answer(text_body(std::move(answer.body)));
        }
        account->finish(UsageAccount::TryEstimate{c.name, c.model_name, input_estimate,
                                                  common::estimate_text_tokens(*whole)});
        ProxyAnswer out;
        out.status = status;
        out.headers.add("content-type", std::string(json_content_type));
        out.body = text_body(std::move(answer.body));
        co_return out;
    }
}

}  // namespace vorn::gateway
