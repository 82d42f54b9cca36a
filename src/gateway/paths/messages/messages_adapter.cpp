// The adapter way of the messages path: one candidate (with fail-over on, a free route's whole
// family of free models) served through the chat-completions protocol, the request and the
// answer converted by the Anthropic adapter.

#include "adapters/anthropic_chat/translator.hpp"
#include "core/runtime.hpp"
#include "gateway/server/state.hpp"
#include "core/text/text.hpp"
#include "gateway/paths/attempt/answers.hpp"
#include "gateway/paths/attempt/candidates.hpp"
#include "gateway/paths/attempt/outcome_store.hpp"
#include "gateway/paths/attempt/send_step.hpp"
#include "gateway/paths/attempt/tool_retry.hpp"
#include "gateway/paths/attempt/attempt_list.hpp"
#include "gateway/paths/attempt/pass_loop.hpp"
#include "gateway/server/client_label.hpp"
#include "gateway/accounting/event_stream.hpp"
#include "gateway/accounting/relay.hpp"
#include "gateway/paths/attempt/translated_stream.hpp"
#include "gateway/server/key_report.hpp"
#include "gateway/accounting/tool_check.hpp"
#include "gateway/paths/messages/messages_path.hpp"
#include "gateway/log_target.hpp"
#include "gateway/server/request_outcome.hpp"
#include "gateway/paths/attempt/upstream_request.hpp"
#include "routing/urls/url_join.hpp"

namespace vorn::gateway {

namespace http = core::http;
namespace common = adapters::common;

namespace {

bool is_context_too_long(const FailureClass& c) {
    const auto* t = std::get_if<Terminal>(&c);
    return t && t->kind == NoticeKind::ContextTooLong;
}

Retryable unavailable_two_seconds() { return Retryable{std::chrono::seconds(2), RetryReason::Unavailable}; }
// A body that broke off after the answer's head.
Retryable broken_off_after_head() { return Retryable{std::chrono::seconds(2), RetryReason::Unavailable, true}; }

constexpr std::string_view empty_stream_error = "上游返回空流式响应（无正文/工具调用/用量）";

// Reading the upstream failed before anything was committed (transport, time limit, size).
struct AnswerReadFailure {
    std::string message;
    // The body broke off (rather than ending with nothing in it).
    bool broke_off = true;
};
// The answer does not convert (a whole answer that is not JSON).
struct AnswerNotConvertible {
    std::string message;
};
using ConvertedAnswer =
    std::variant<ProxyAnswer, common::UpstreamErrorReport, AnswerReadFailure, AnswerNotConvertible>;

// An event stream converted on the fly: read up to its first output (content, a tool call or
// usage) before anything is committed, so that an error chunk there fails the attempt over, and
// so does a stream that ends with nothing in it (only unreadable data, or no data at all):
// never an empty success.
asio::awaitable<ConvertedAnswer> convert_stream(const common::ChatTranslator& translator, BodyPtr source,
                                                UsageAccountPtr account) {
    auto stream = std::make_unique<TranslatedStream>(std::move(source), translator.open_stream(), account);
    auto primed = co_await stream->prime(true);
    if (!primed) co_return AnswerReadFailure{primed.error().message};
    if (*primed) co_return std::move(**primed);
    if (!stream->has_output()) co_return AnswerReadFailure{std::string(empty_stream_error), false};
    co_return event_stream_response(usage_observer_body(std::move(stream), std::move(account)));
}

// A whole answer converted at once (as the event sequence when the client asked for a stream).
asio::awaitable<ConvertedAnswer> convert_whole(const common::ChatTranslator& translator, BodyPtr source,
                                               UsageAccountPtr account) {
    auto body = co_await read_whole_body(*source, core::http::max_body_bytes);
    source.reset();
    if (!body) co_return AnswerReadFailure{body.error().message};
    auto converted = translator.whole_answer(*body, translator.client_streams());
    if (!converted) co_return AnswerNotConvertible{converted.error().chain()};
    if (auto* report = std::get_if<common::UpstreamErrorReport>(&*converted)) co_return std::move(*report);
    auto& whole = std::get<common::TranslatedAnswer>(*converted);
    account->observe_body(*body);
    account->note_output(whole.body);
    account->finish();
    // A client that asked for a stream gets the answer as its event sequence.
    if (translator.client_streams()) co_return event_stream_response(text_body(std::move(whole.body)));
    ProxyAnswer answer;
    answer.headers.add("content-type", whole.content_type);
    answer.body = text_body(std::move(whole.body));
    co_return answer;
}

asio::awaitable<ConvertedAnswer> convert_chat_answer(const common::ChatTranslator& translator, BodyPtr source,
                                                     bool event_stream, UsageAccountPtr account) {
    if (event_stream) co_return co_await convert_stream(translator, std::move(source), std::move(account));
    co_return co_await convert_whole(translator, std::move(source), std::move(account));
}

}  // namespace

FailureClass merge_failure(const std::optional<FailureClass>& kept, const FailureClass& next) {
    if (!kept) return next;
    if (is_context_too_long(*kept)) return *kept;
    if (is_context_too_long(next)) return next;
    if (std::holds_alternative<Terminal>(*kept)) {
        if (std::holds_alternative<Terminal>(next)) return *kept;
        return next;
    }
    if (const auto* kr = std::get_if<Retryable>(&*kept)) {
        const auto* nr = std::get_if<Retryable>(&next);
        if (!nr) return *kept;
        Retryable merged = nr->retry_after >= kr->retry_after ? *nr : *kr;
        merged.reason = kr->reason == RetryReason::Unavailable && nr->reason == RetryReason::Unavailable
                            ? RetryReason::Unavailable
                            : RetryReason::Quota;
        merged.after_head = kr->after_head || nr->after_head;
        return merged;
    }
    // kept is Switch
    if (std::holds_alternative<Retryable>(next)) return next;
    return *kept;
}

asio::awaitable<AdapterResult> proxy_messages_via_chat(const PassContext& routing, const PassAttempt& attempt) {
    const routing::ProviderConfig& candidate = attempt.candidate;
    const ProxyRequest& request = *routing.request;
    const std::string& body = routing.body.text;
    const RequestDecision& decision = routing.decision;
    const CandidateList& list = routing.candidates;
    const GatewayState& state = request.state;
    const ProxyTiming& timing = request.timing;
    const std::string& rid = request.request_id;
    SettingsPtr settings = co_await settings_snapshot(state);
    const auto family = expand_candidate(candidate, settings->failover_enabled);
    const std::string model = requested_model(body);
    const bool free_route = routing::is_free_channel(candidate);
    std::optional<FailureClass> kept;
    const bool has_tools = body_has_tools(body);

    auto translator = adapters::anthropic_chat::AnthropicChatTranslator::create(body, model);
    if (!translator) co_return FailureClass{Terminal{NoticeKind::BadRequest}};
    const auto& rules = decision.rules;

    bool member_tried = false;
    for (std::size_t position = 0; position < family.size(); ++position) {
        const routing::ProviderConfig& member = family[position];
        const std::string key = cooldown_key(member);
        if (check_cooldown(state, key, timing.steady_now())) continue;
        if (member_tried && !routing.budget.allows_attempt(timing.steady_now() - attempt.started)) break;
        member_tried = true;

        const std::string url = routing::join_upstream_url(member.base_url, "v1/chat/completions");
        // The last member takes the converted request itself; an earlier one gets its own copy.
        auto chat_body = position + 1 == family.size()
                             ? (*translator)->take_chat_request(member.model_name, rules.default_max_tokens)
                             : (*translator)->chat_request(member.model_name, rules.default_max_tokens);
        if (!chat_body) co_return FailureClass{Terminal{NoticeKind::BadRequest}};
        std::string prepared = apply_body_field_rules(std::move(*chat_body), rules.body_fields, rid);
        const bool has_key = candidate_has_key(member);
        const ToolRetryPlan plan = tool_retry_plan(member, free_route, position, family.size(), decision);
        std::uint32_t try_index = 0;

        // A failed answer, or a 2xx answer that turned out to be an error report.
        auto failed_answer = [&](const FailedAnswer& failed) {
            // An upstream may echo the key it was sent: it never reaches the log or the pool.
            const std::string shown = core::text::mask_key_in(failed.body, member.api_key);
            if (routing.failures.first_time("anthropic adapter upstream error", member.name,
                                            std::to_string(failed.status) + " " + shown))
                core::log::warn(log_target, "anthropic adapter upstream error",
                                {{"request_id", rid},
                                 {"provider", member.name},
                                 {"model", member.model_name},
                                 {"status", failed.status},
                                 {"body", shown}});
            report_key_failure(state, member, status_failure_text(failed.status, shown));
            return classify_failed_answer(failed, has_key, free_route, timing);
        };

        std::optional<FailureClass> member_failure;
        std::optional<ProxyAnswer> answer;
        bool switch_away = false;
        for (;;) {  // one send, repeated while the tool-call check asks again
            // Only a request with tools is sent again (the tool-call check); otherwise the body is
            // handed over, not copied.
            std::string sent_body = has_tools ? std::string(prepared) : std::move(prepared);
            SendPlan send{"POST", url, std::move(sent_body), KeyStyle::Bearer, SendPlan::JsonType::Always,
                          "proxying anthropic messages request",
                          {{"request_id", rid},
                           {"provider", member.name},
                           {"model", member.model_name},
                           {"path", "v1/messages"},
                           {"mode", proxy_mode::openai_adapter}}};
            send.stream = routing.stream;
            auto sent_once = co_await send_once(state, timing, request.headers, member, rules.headers, rid,
                                                free_route, std::move(send));
            if (!sent_once) co_return FailureClass{unavailable_two_seconds()};
            if (auto* unreachable = std::get_if<Unreachable>(&*sent_once)) {
                if (routing.failures.first_time("anthropic adapter request error", member.name, unreachable->error.message))
                    core::log::warn(log_target, "anthropic adapter request error",
                                    {{"request_id", rid}, {"provider", member.name}, {"error", unreachable->error.message}});
                member_failure = unavailable_two_seconds();
                break;
            }
            if (auto* refused = std::get_if<Refused>(&*sent_once)) {
                member_failure = failed_answer(refused->failed);
                break;
            }
            auto* sent = &std::get<http::ResponseStream>(*sent_once);
            const bool event_stream = is_event_stream(sent->headers());
            BodyPtr source = upstream_body(std::move(*sent));
            if (has_tools) {
                auto peeked = co_await peek_for_tool_call(std::move(source), event_stream);
                // Cancelled (the client went away): the caller drops what is returned.
                if (!peeked && peeked.error().cancelled) co_return FailureClass{unavailable_two_seconds()};
                if (!peeked) {
                    if (routing.failures.first_time("读取上游回复失败", member.name, peeked.error().message))
                        core::log::warn(log_target, "读取上游回复失败",
                                        {{"request_id", rid}, {"provider", member.name}, {"error", peeked.error().message}});
                    member_failure = broken_off_after_head();
                    break;
                }
                if (!peeked->tool_call_seen) {
                    const ToolRetryStep step = tool_retry_step(plan, ++try_index, rid, member);
                    if (step == ToolRetryStep::AskAgain) continue;
                    if (step == ToolRetryStep::Switch) {
                        switch_away = true;
                        break;
                    }
                }
                source = std::make_unique<ReplayStream>(std::move(peeked->chunks), std::move(peeked->rest));
            }

            // A client that takes a whole answer gets it only once the upstream has sent all of
            // it: a stream that falls silent or breaks off fails the member, not the answer.
            if (!routing.stream && event_stream) {
                auto whole = co_await read_whole_body(*source, core::http::max_body_bytes);
                if (!whole && whole.error().cancelled) co_return FailureClass{unavailable_two_seconds()};
                if (!whole) {
                    log_read_failure(routing, member, whole.error());
                    member_failure = broken_off_after_head();
                    break;
                }
                source = text_body(std::move(*whole));
            }
            auto account = answer_account(state, rid, request.headers, request.identity, member, list, timing);
            ConvertedAnswer converted = co_await convert_chat_answer(**translator, std::move(source), event_stream, account);
            if (co_await core::cancelled()) co_return FailureClass{unavailable_two_seconds()};  // dropped, as above
            if (auto* report = std::get_if<common::UpstreamErrorReport>(&converted)) {
                member_failure = failed_answer(FailedAnswer{report->status, report->body, std::nullopt});
            } else if (auto* read = std::get_if<AnswerReadFailure>(&converted)) {
                if (routing.failures.first_time("读取上游回复失败", member.name, read->message))
                    core::log::warn(log_target, "读取上游回复失败",
                                    {{"request_id", rid}, {"provider", member.name}, {"error", read->message}});
                member_failure = read->broke_off ? broken_off_after_head() : unavailable_two_seconds();
            } else if (auto* bad = std::get_if<AnswerNotConvertible>(&converted)) {
                core::log::warn(log_target, "读取上游回复失败",
                                {{"request_id", rid}, {"provider", member.name}, {"error", bad->message}});
                co_return FailureClass{Terminal{NoticeKind::UpstreamDown}};
            } else {
                answer = std::move(std::get<ProxyAnswer>(converted));
            }
            break;
        }

        if (answer) {
            clear_cooldown(state, key);
            co_return std::move(*answer);
        }
        if (switch_away) continue;
        if (member_failure) {
            kept = merge_failure(kept, *member_failure);
            if (is_context_too_long(*kept)) co_return *kept;
            // A body that broke off ends the attempt: the passes pace what comes next.
            if (const auto* r = std::get_if<Retryable>(&*member_failure); r && r->after_head) co_return *kept;
        }
    }
    if (kept) co_return *kept;
    co_return FailureClass{Terminal{NoticeKind::UpstreamDown}};
}

}  // namespace vorn::gateway
