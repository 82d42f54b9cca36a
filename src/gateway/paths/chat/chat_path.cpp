#include "gateway/paths/chat/chat_path.hpp"
#include "core/runtime.hpp"

#include <algorithm>

#include "core/text/text.hpp"
#include "gateway/paths/attempt/pass_loop.hpp"
#include "gateway/server/key_report.hpp"
#include "gateway/paths/attempt/answers.hpp"
#include "gateway/paths/attempt/candidates.hpp"
#include "gateway/paths/attempt/outcome_store.hpp"
#include "gateway/log_target.hpp"
#include "gateway/paths/attempt/send_step.hpp"
#include "gateway/paths/attempt/tool_retry.hpp"
#include "gateway/accounting/relay.hpp"
#include "gateway/paths/attempt/retry_budget.hpp"
#include "gateway/accounting/tool_check.hpp"
#include "gateway/paths/attempt/upstream_request.hpp"
#include "routing/urls/url_join.hpp"

namespace vorn::gateway {

const PassPolicy chat_pass_policy{
    .own_snapshot = false,
    .workspace_rules = std::nullopt,
    .force_codex = false,
    .format = ClientFormat::ChatCompletions,
    .attempt_list = true,
    .cooldown_skip = CooldownSkip::AttemptKey,
    .cooldown_skip_log = {},
    .cooldown_on_auth = true,
    .note_all_cooling = true,
};

namespace {


// What the chat attempts share beyond the pass context.
struct ChatRequest {
    std::optional<std::uint32_t> fill;
    bool has_tools = false;
};

const FailureClass read_failure_verdict = Retryable{std::chrono::seconds(2), RetryReason::Unavailable, true};

asio::awaitable<core::Result<AttemptOutcome>> chat_attempt(PassContext& r, const ChatRequest& chat,
                                                           const PassAttempt& a) {
    const ProxyRequest& req = *r.request;
    const routing::ProviderConfig& c = a.candidate;
    // A body that opens as JSON and does not read is sent nowhere: the answer is the one the
    // other paths give a body they cannot read. (Text that is no JSON at all goes as it came.)
    // No provider is at fault: nothing is recorded against the candidate.
    if (req.unreadable_json) co_return AttemptOutcome(AttemptFailed{Terminal{NoticeKind::UnreadableJson}, std::nullopt, false});

    const std::string url = routing::join_upstream_url(c.base_url, req.path, req.query);
    // Made when the attempt starts; it goes with the send unless it may be sent again.
    std::string body =
        prepare_chat_body(r.body, c.model_name, chat.fill.has_value(), chat.fill.value_or(0), req.request_id);
    const ToolRetryPlan plan = tool_retry_plan(c, a.is_free_route, a.index, a.attempts, r.decision);
    std::uint32_t try_index = 0;

    for (;;) {
        // Only a request with tools may be sent again (the tool-call check); otherwise the body
        // is handed over, not copied.
        std::string sent_body = chat.has_tools ? std::string(body) : std::move(body);
        SendPlan send{req.method, url, std::move(sent_body), KeyStyle::Bearer, SendPlan::JsonType::Keep, "proxying request",
                      {{"request_id", req.request_id},
                       {"provider", c.name},
                       {"model", c.model_name},
                       {"base_url", c.base_url},
                       {"path", req.path},
                       {"pass", r.pass}}};
        send.stream = r.stream;
        auto sent = co_await send_once(req.state, req.timing, req.headers, c, r.decision.rules.headers, req.request_id,
                                       a.is_free_route, std::move(send));
        if (!sent) co_return std::unexpected(std::move(sent.error()));

        if (auto* unreachable = std::get_if<Unreachable>(&*sent)) {
            if (r.failures.first_time("provider request error", c.name, unreachable->error.message))
                core::log::warn(log_target, "provider request error",
                                {{"request_id", req.request_id}, {"provider", c.name}, {"error", unreachable->error.message}});
            co_return AttemptOutcome(failed_with(std::move(unreachable->verdict)));
        }
        if (auto* refused = std::get_if<Refused>(&*sent)) {
            const FailedAnswer& failed = refused->failed;
            const std::string shown = core::text::mask_key_in(failed.body, c.api_key);
            if (r.failures.first_time("provider returned error", c.name, std::to_string(failed.status) + " " + shown))
                core::log::warn(log_target, "provider returned error",
                                {{"request_id", req.request_id},
                                 {"provider", c.name},
                                 {"model", c.model_name},
                                 {"status", static_cast<int>(failed.status)},
                                 {"body", shown}});
            report_key_failure(req.state, c, status_failure_text(failed.status, failed.body));
            co_return AttemptOutcome(failed_with(std::move(refused->verdict)));
        }
        auto& answer = std::get<core::http::ResponseStream>(*sent);

        if (!chat.has_tools) {
            // A plain answer is read whole here (read_plain_answer, in this frame).
            std::optional<std::string> whole;
            if (!r.stream) {
                auto all = co_await answer.read_all(core::http::max_body_bytes);
                if (!all && all.error().cancelled) co_return std::unexpected(cancelled_error());
                if (!all) {
                    log_read_failure(r, c, all.error());
                    co_return AttemptOutcome(failed_with(read_failure_verdict));
                }
                whole = std::move(*all);
            }
            r.record_success(a, req.path, proxy_mode::openai_direct);
            co_return AttemptOutcome(relay_upstream_answer(std::move(answer), answer_account(req, c, r.candidates),
                                                           req.requested_model, std::move(whole)));
        }

        // A request with tools: look at the answer before committing to it.
        auto peeked = co_await peek_for_tool_call(upstream_body(std::move(answer)), req.stream);
        if (!peeked && peeked.error().cancelled) co_return std::unexpected(cancelled_error());
        if (!peeked) {
            log_read_failure(r, c, peeked.error());
            co_return AttemptOutcome(failed_with(read_failure_verdict));
        }
        if (!peeked->tool_call_seen) {
            const ToolRetryStep step = tool_retry_step(plan, ++try_index, req.request_id, c);
            if (step == ToolRetryStep::AskAgain) continue;
            if (step == ToolRetryStep::Switch) co_return AttemptOutcome(NextCandidate{});
        }
        r.record_success(a, req.path, proxy_mode::openai_direct);
        auto account = answer_account(req, c, r.candidates);
        if (req.stream)
            co_return AttemptOutcome(
                replay_peeked_stream(std::move(*peeked), std::move(account), req.requested_model));
        std::string whole;
        for (const auto& chunk : peeked->chunks) whole += chunk;
        co_return AttemptOutcome(finish_buffered_chat_answer(whole, req.requested_model, account));
    }
}

}  // namespace

asio::awaitable<ProxyAnswer> handle_chat_completions(ProxyRequest& request, bool stream) {
    // A client that goes away ends the passes through the cancelled results they look at.
    co_await core::handle_cancellation_without_exceptions();
    // The passes run in this frame (the request's body moves into them).
    core::Result<ProxyAnswer> answer{ProxyAnswer{}};
    auto begun = begin_passes_now(request, chat_pass_policy);
    ChatRequest chat;
    if (!begun) {
        answer = std::unexpected(std::move(begun.error()));
    } else {
        PassContext& r = *begun;
        chat.has_tools = request.has_tools ? *request.has_tools : body_has_tools(r.body.text);
        chat.fill = max_tokens_fill(r.decision);
        // One body for all candidates, the rule fields set in it; each candidate's body is its
        // sorted copy with the model set (the bytes a rewrite per candidate would give).
        apply_body_field_rules(r.body, r.decision.rules.body_fields, request.request_id);

        AttemptFunction attempt = [&chat](PassContext& c, const PassAttempt& a,
                                          AttemptWay) -> asio::awaitable<core::Result<AttemptOutcome>> {
            return chat_attempt(c, chat, a);
        };
        answer = co_await run_passes(r, chat_pass_policy, attempt);
    }
    if (answer) co_return std::move(*answer);
    if (co_await core::cancelled()) co_return ProxyAnswer{};  // the client went away: dropped
    core::log::warn(log_target, "chat 上游失败，改为会话内提示",
                    {{"request_id", request.request_id}, {"error", answer.error().chain()}});
    co_return notice_answer(
        notice_response(ClientFormat::ChatCompletions, request.requested_model, NoticeKind::UpstreamDown, stream));
}

}  // namespace vorn::gateway
