// The chat-completions adapter attempt of the Responses path: the Responses request converted to
// chat-completions for one candidate, sent to its chat-completions endpoint, and the answer
// converted back (streamed event by event, or as one Responses object). The candidate may be
// tried again: for a request with tools when an answer has no tool call, and once in command
// mode when the upstream says it does not take tools.

#include "adapters/common/command_mode.hpp"
#include "core/runtime.hpp"
#include "adapters/common/token_estimate.hpp"
#include "core/http/body_limit.hpp"
#include "adapters/responses_chat/translator.hpp"
#include "core/text/text.hpp"
#include "gateway/server/key_report.hpp"
#include "gateway/paths/attempt/answers.hpp"
#include "gateway/paths/attempt/candidates.hpp"
#include "gateway/paths/attempt/outcome_store.hpp"
#include "gateway/paths/attempt/pass_loop.hpp"
#include "gateway/log_target.hpp"
#include "gateway/paths/attempt/send_step.hpp"
#include "gateway/paths/attempt/tool_retry.hpp"
#include "gateway/accounting/relay.hpp"
#include "gateway/paths/responses/responses_path.hpp"
#include "gateway/accounting/tool_check.hpp"
#include "gateway/paths/attempt/translated_stream.hpp"
#include "gateway/paths/attempt/upstream_request.hpp"
#include "routing/urls/url_join.hpp"

namespace vorn::gateway {

namespace {

namespace common = adapters::common;
using adapters::responses_chat::ResponsesChatTranslator;

// The per-candidate state of the attempt.
struct AdapterTry {
    PassContext& routing;
    const PassAttempt& attempt;
    bool chat_has_tools = false;
    bool command_mode_used = false;

    const ProxyRequest& req() const { return *routing.request; }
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

    // Failing the candidate on an answer: key failure, then the breaker record and the verdict.
    AttemptOutcome fail_with_answer(const FailedAnswer& failed) {
        std::string text = status_failure_text(failed.status, failed.body);
        report_key_failure(req().state, candidate(), text);
        FailureClass verdict = classify_failed_answer(failed, attempt.has_key, attempt.is_free_route, req().timing);
        return AttemptFailed{std::move(verdict), std::move(text), false};
    }

    // Failing the candidate on a transport error whose key failure is reported.
    static AttemptOutcome fail_unreachable(const core::http::ClientError& error) {
        return AttemptFailed{transport_verdict(), error.message, false};
    }

    // Failing the candidate on an answer that could not be read.
    AttemptOutcome fail_with_error(const core::http::ClientError& error) {
        report_key_failure(req().state, candidate(), error.message);
        return fail_unreachable(error);
    }

    void record_success() {
        routing.record_success(attempt, "chat_completions_adapter", proxy_mode::chat_completions_adapter);
    }

    static FailureClass transport_verdict() { return Retryable{std::chrono::seconds(2), RetryReason::Unavailable}; }
    // A stream that broke off before anything was committed: noted like a transport failure,
    // without a breaker record.
    static AttemptOutcome stream_read_failure() {
        return AttemptFailed{Retryable{std::chrono::seconds(2), RetryReason::Unavailable, true}, std::nullopt, false};
    }
};

FailedAnswer failed_from_report(const common::UpstreamErrorReport& report) {
    return FailedAnswer{report.status, report.body, std::nullopt};
}

ProxyAnswer event_stream_answer(BodyPtr body) {
    ProxyAnswer out;
    out.status = 200;
    out.headers.add("content-type", event_stream_content_type);
    out.headers.add("cache-control", "no-cache");
    out.body = std::move(body);
    return out;
}

}  // namespace

asio::awaitable<core::Result<AttemptOutcome>> chat_adapter_attempt(PassContext& routing,
                                                                  const PassAttempt& attempt) {
    const ProxyRequest& req = *routing.request;
    const routing::ProviderConfig& c = attempt.candidate;
    const GatewayState& state = req.state;
    const auto& rules = routing.decision.rules;

    auto created = ResponsesChatTranslator::create(routing.body.text, req.requested_model, *req.timing.clock);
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
        // The request estimate of this try, for the log of a whole answer without usage.
        const std::uint64_t input_estimate = req.stream ? 0 : estimate_request_tokens(body);
        SendPlan send{req.method, target_url, std::move(body), KeyStyle::Bearer, SendPlan::JsonType::Keep,
                      "proxying codex responses via chat completions",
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
                       {"custom_tools", translator.context().custom_tools.size()}}};
        send.stream = routing.stream;
        auto sent_once = co_await send_once(state, req.timing, req.headers, c, rules.headers, req.request_id,
                                            attempt.is_free_route, std::move(send));
        if (!sent_once) co_return std::unexpected(std::move(sent_once.error()));
        if (auto* unreachable = std::get_if<Unreachable>(&*sent_once)) {
            const std::string_view message = req.stream ? "codex chat stream request error" : "codex responses request error";
            if (routing.failures.first_time(message, c.name, unreachable->error.message))
                core::log::warn(log_target, message,
                                {{"request_id", req.request_id}, {"provider", c.name}, {"error", unreachable->error.message}});
            co_return AdapterTry::fail_unreachable(unreachable->error);
        }
        if (auto* refused = std::get_if<Refused>(&*sent_once)) {
            const FailedAnswer& failed = refused->failed;
            const int status = failed.status;
            if (status < 500 && t.take_command_mode(translator, failed.body, status)) continue;
            if (req.stream || status < 500) {
                std::string_view message = !req.stream         ? "upstream error for codex responses"
                                           : status >= 500      ? "codex chat stream upstream error, trying next attempt"
                                                                : "codex chat stream upstream error";
                const std::string shown = core::text::mask_key_in(failed.body, c.api_key);
                if (routing.failures.first_time(message, c.name, std::to_string(status) + " " + shown))
                    core::log::warn(log_target, message,
                                    {{"request_id", req.request_id},
                                     {"provider", c.name},
                                     {"model", c.model_name},
                                     {"status", status},
                                     {"body", shown}});
            }
            co_return t.fail_with_answer(failed);
        }
        auto* sent = &std::get<core::http::ResponseStream>(*sent_once);
        const int status = sent->status();

        // An upstream that answers a streamed request with one JSON document gets the whole-answer
        // conversion, sent as the client's event sequence.
        const bool whole_json = req.stream && core::text::to_lower(sent->headers().get_or("content-type", ""))
                                                      .starts_with("application/json");
        if (req.stream && !whole_json) {
            BodyPtr upstream = upstream_body(std::move(*sent));
            bool tool_call_seen = true;
            if (t.chat_has_tools) {
                auto peeked = co_await peek_stream_for_tool_call(std::move(upstream));
                if (!peeked && peeked.error().cancelled) co_return std::unexpected(cancelled_error());
                if (!peeked) {
                    if (routing.failures.first_time("读取 Codex 上游流失败", c.name, peeked.error().message))
                        core::log::warn(log_target, "读取 Codex 上游流失败",
                                        {{"request_id", req.request_id}, {"provider", c.name}, {"error", peeked.error().message}});
                    co_return AdapterTry::stream_read_failure();
                }
                tool_call_seen = peeked->tool_call_seen;
                upstream = std::make_unique<ReplayStream>(std::move(peeked->chunks), std::move(peeked->rest));
            }
            auto account = answer_account(req, c, routing.candidates);
            auto translated = std::make_unique<TranslatedStream>(std::move(upstream), translator.open_stream(), account);
            // Not committed yet: an error chunk as the first payload fails the attempt over.
            auto primed = co_await translated->prime();
            if (!primed && primed.error().cancelled) co_return std::unexpected(cancelled_error());
            if (!primed) {
                if (routing.failures.first_time("读取 Codex 上游流失败", c.name, primed.error().message))
                    core::log::warn(log_target, "读取 Codex 上游流失败",
                                    {{"request_id", req.request_id}, {"provider", c.name}, {"error", primed.error().message}});
                co_return AdapterTry::stream_read_failure();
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
                if (step == ToolRetryStep::Switch) co_return AttemptOutcome(NextCandidate{});
            }
            t.record_success();
            co_return AttemptOutcome(event_stream_answer(usage_observer_body(std::move(translated), std::move(account))));
        }

        auto whole = co_await sent->read_all(core::http::max_body_bytes);
        if (!whole && whole.error().cancelled) co_return std::unexpected(cancelled_error());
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
            if (step == ToolRetryStep::Switch) co_return AttemptOutcome(NextCandidate{});
        }
        t.record_success();
        auto account = answer_account(req, c, routing.candidates);
        account->observe_body(*whole);
        auto& answer = std::get<common::TranslatedAnswer>(*converted);
        account->note_output(answer.body);
        if (req.stream) {
            account->finish();
            co_return AttemptOutcome(event_stream_answer(text_body(std::move(answer.body))));
        }
        account->finish(UsageAccount::TryEstimate{c.name, c.model_name, input_estimate,
                                                  common::estimate_text_tokens(*whole)});
        ProxyAnswer out;
        out.status = status;
        out.headers.add("content-type", json_content_type);
        out.body = text_body(std::move(answer.body));
        co_return AttemptOutcome(std::move(out));
    }
}

}  // namespace vorn::gateway
