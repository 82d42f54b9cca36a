// The adapter way of the messages path: one candidate (with fail-over on, a free route's whole
// family of free models) served through the chat-completions protocol, the request and the
// answer converted by the Anthropic adapter.

#include "adapters/anthropic_chat/translator.hpp"
#include "core/text/text.hpp"
#include "gateway/attempt.hpp"
#include "gateway/attempt_list.hpp"
#include "gateway/converted_answer.hpp"
#include "gateway/key_report.hpp"
#include "gateway/tool_check.hpp"
#include "gateway/messages_path.hpp"
#include "gateway/pipeline_log.hpp"
#include "gateway/request_outcome.hpp"
#include "gateway/upstream_request.hpp"
#include "routing/urls/url_join.hpp"

namespace vorn::gateway {

namespace http = core::http;
namespace common = adapters::common;

namespace {

constexpr std::size_t failed_chat_body_limit = buffered_body_limit;

bool is_context_too_long(const FailureClass& c) {
    const auto* t = std::get_if<Terminal>(&c);
    return t && t->kind == NoticeKind::ContextTooLong;
}

Retryable unavailable_two_seconds() { return Retryable{std::chrono::seconds(2), RetryReason::Unavailable}; }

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
        return merged;
    }
    // kept is Switch
    if (std::holds_alternative<Retryable>(next)) return next;
    return *kept;
}

asio::awaitable<AdapterResult> proxy_messages_via_chat(const MessagesRequest& request, const std::string& body,
                                                       const RequestDecision& decision,
                                                       const routing::ProviderConfig& candidate) {
    const GatewayState& state = request.state;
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

    for (std::size_t position = 0; position < family.size(); ++position) {
        const routing::ProviderConfig& member = family[position];
        const std::string key = cooldown_key(member);
        if (check_cooldown(state, key)) continue;

        const std::string url = routing::join_upstream_url(member.base_url, "v1/chat/completions");
        auto chat_body = (*translator)->chat_request(member.model_name, rules.default_max_tokens);
        if (!chat_body) co_return FailureClass{Terminal{NoticeKind::BadRequest}};
        const std::string prepared = apply_body_field_rules(std::move(*chat_body), rules.body_fields, rid);
        const bool has_key = !core::text::trim(member.api_key).empty();
        const ToolRetryPlan plan =
            tool_call_retry_plan(free_route, position, family.size(), member.tool_text_retry_enabled,
                                 member.tool_text_retry_extra, rules.tool_text_retry);
        std::uint32_t try_index = 0;

        // A failed answer, or a 2xx answer that turned out to be an error report.
        auto failed_answer = [&](std::uint16_t code, std::string_view text,
                                 std::optional<std::string_view> retry_after) {
            core::log::warn(log_target, "anthropic adapter upstream error",
                            {{"request_id", rid},
                             {"provider", member.name},
                             {"model", member.model_name},
                             {"status", code},
                             {"body", text}});
            report_key_failure(state, member, status_failure_text(code, text));
            return classify_upstream_failure(code, text, retry_after, has_key, free_route, core::time::now());
        };
        auto tool_log = [&](std::string_view message) {
            core::log::warn(log_target, message,
                            {{"request_id", rid},
                             {"provider", member.name},
                             {"model", member.model_name},
                             {"try_index", try_index}});
        };

        std::optional<FailureClass> member_failure;
        std::optional<ProxyAnswer> answer;
        bool switch_away = false;
        for (;;) {  // one send, repeated while the tool-call check asks again
            auto headers =
                prepare_upstream_headers(request.headers, member.api_key, KeyStyle::Bearer, rules.headers, rid);
            if (!headers) co_return FailureClass{unavailable_two_seconds()};
            headers->set("content-type", "application/json");
            core::log::info(log_target, "proxying anthropic messages request",
                            {{"request_id", rid},
                             {"provider", member.name},
                             {"model", member.model_name},
                             {"path", "v1/messages"},
                             {"mode", proxy_mode::openai_adapter}});
            auto sent = co_await state->http_client->send(upstream_post(url, std::move(*headers), prepared));
            report_key_used(state, member, rid);

            if (!sent) {
                core::log::warn(log_target, "anthropic adapter request error",
                                {{"request_id", rid}, {"provider", member.name}, {"error", sent.error().message}});
                report_key_failure(state, member, sent.error().message);
                member_failure = unavailable_two_seconds();
                break;
            }
            const int status = sent->status();
            if (status < 200 || status > 299) {
                std::optional<std::string> retry_after;
                if (auto v = usable_retry_after(sent->headers().get("retry-after"))) retry_after.emplace(*v);
                const std::string text = co_await read_failed_body(*sent, failed_chat_body_limit);
                member_failure = failed_answer(static_cast<std::uint16_t>(status), text, retry_after);
                break;
            }

            const bool event_stream = is_event_stream(sent->headers());
            BodyPtr source = upstream_body(std::move(*sent));
            if (has_tools) {
                core::http::ClientResult<PeekedAnswer> peeked;
                if (event_stream)
                    peeked = co_await peek_stream_for_tool_call(std::move(source));
                else
                    peeked = co_await read_json_answer_for_tool_call(std::move(source));
                if (!peeked) {
                    core::log::warn(log_target, "读取上游回复失败",
                                    {{"request_id", rid}, {"provider", member.name}, {"error", peeked.error().message}});
                    member_failure = unavailable_two_seconds();
                    break;
                }
                if (!peeked->tool_call_seen) {
                    ++try_index;
                    if (try_index < plan.limit) {
                        tool_log("当前模型未返回工具调用，再要一次");
                        continue;
                    }
                    if (plan.switch_candidate) {
                        tool_log("当前模型多次未返回工具调用，换下一条");
                        switch_away = true;
                        break;
                    }
                    tool_log("多次未返回工具调用，交回文本");
                }
                source = std::make_unique<ReplayStream>(std::move(peeked->chunks), std::move(peeked->rest));
            }

            auto account = attempt_account(state, rid, request.headers, member, request.identity);
            ConvertedAnswer converted = co_await convert_chat_answer(**translator, std::move(source), event_stream, account);
            if (auto* report = std::get_if<common::UpstreamErrorReport>(&converted)) {
                member_failure = failed_answer(report->status, report->body, std::nullopt);
            } else if (auto* read = std::get_if<AnswerReadFailure>(&converted)) {
                core::log::warn(log_target, "读取上游回复失败",
                                {{"request_id", rid}, {"provider", member.name}, {"error", read->message}});
                member_failure = unavailable_two_seconds();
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
        }
    }
    if (kept) co_return *kept;
    co_return FailureClass{Terminal{NoticeKind::UpstreamDown}};
}

}  // namespace vorn::gateway
