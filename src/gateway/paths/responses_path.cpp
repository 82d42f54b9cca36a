/*
 * Walks one request over its candidate providers, pass by pass, and turns whatever ends the walk
 * into one answer. A single ResponsesRouting lives in the coroutine frame for the whole request
 * and is lent by reference to each attempt, which reports back through the ResponsesOutcome
 * variant. An answer ends the request, EndPass ends the pass, and NextCandidate lets the inner
 * loop go on. An attempt's error leaves proxy_codex_responses at once, and handle_codex_responses
 * logs it and replaces it with a notice.
 */
#include "gateway/paths/responses_path.hpp"

#include <algorithm>

#include "gateway/paths/attempt_list.hpp"
#include "gateway/paths/answers.hpp"
#include "gateway/paths/candidates.hpp"
#include "gateway/paths/outcome_store.hpp"
#include "gateway/paths/pipeline_log.hpp"
#include "gateway/paths/send_step.hpp"
#include "gateway/paths/tool_retry.hpp"
#include "gateway/accounting/relay.hpp"
#include "gateway/paths/responses_native.hpp"
#include "adapters/common/command_mode.hpp"

namespace vorn::gateway {

// The summary records the failure first; a returned kind is what makes it terminal, and the notice
// is then built in the client's format and streaming mode.
std::optional<ProxyAnswer> ResponsesRouting::note_failure(const FailureClass& failure) {
    auto kind = summary.note(failure);
    if (!kind) return std::nullopt;
    return notice_answer(notice_response(ClientFormat::Responses, request.requested_model, *kind, request.stream));
}

asio::awaitable<core::Result<ProxyAnswer>> proxy_codex_responses(const OpenAiRequest& request) {
    const GatewayState& state = request.state;
    const ProxyTiming& timing = request.timing;

    SettingsPtr settings = co_await settings_snapshot(state);
    // Positional initialisation, so the order must follow the struct's fields. The struct keeps a
    // reference to the request, which therefore has to outlive this coroutine.
    ResponsesRouting routing{request,
                             settings,
                             request_decision(state, request.headers, true, request.request_id),
                             resolve_request_candidates(state, *settings, request.requested_model, timing.steady_now()),
                             {},
                             retry_budget_from_settings(*settings),
                             timing.steady_now(),
                             0};
    if (routing.candidates.candidates.empty()) co_return core::fail(std::string(no_candidates_error));
    const bool request_has_tools = adapters::common::request_has_tools(request.body);

    for (std::uint32_t pass = 0; pass < max_passes; ++pass) {
        routing.pass = pass;
        routing.summary.start_pass();
        const auto attempts = build_attempt_list(routing.candidates.candidates, settings->failover_enabled);
        bool tried_in_pass = false;
        std::optional<std::chrono::nanoseconds> shortest_cooldown;
        bool end_pass = false;

        for (std::size_t index = 0; index < attempts.size() && !end_pass; ++index) {
            const routing::ProviderConfig& candidate = attempts[index];
            ResponsesAttempt attempt{candidate, index, attempts.size(), cooldown_key(candidate),
                                     routing::is_free_channel(candidate), candidate_has_key(candidate), {}};
            // Set before the cooldown check, so a free route that is still cooling counts as tried
            // too.
            if (attempt.is_free_route) routing.summary.free_route_tried = true;
            if (auto remaining = check_cooldown(state, attempt.cooldown_key, timing.steady_now())) {
                // Keeps the minimum over the cooling candidates: with 30 s and then 12 s left, 12
                // s is kept.
                shortest_cooldown = shortest_cooldown ? std::min(*shortest_cooldown, *remaining) : *remaining;
                continue;
            }
            tried_in_pass = true;
            attempt.started = timing.steady_now();
            const bool try_native = (is_volcengine_coding_endpoint(candidate.base_url) ||
                                     is_ark_code_model(candidate.model_name)) &&
                                    !request_has_tools;
            core::log::info(log_target, "codex responses routing",
                            {{"request_id", request.request_id},
                             {"provider", candidate.name},
                             {"base_url", candidate.base_url},
                             {"model", candidate.model_name},
                             {"try_native_responses", try_native},
                             {"request_has_tools", request_has_tools},
                             {"attempt", index}});

            // Starting from FallBackToAdapter sends a candidate that skips the native attempt
            // through the same adapter branch as one whose native attempt asked for it.
            core::Result<ResponsesOutcome> outcome = ResponsesOutcome(FallBackToAdapter{});
            if (try_native) outcome = co_await native_responses_attempt(routing, attempt);
            // Must be checked before the variant is read, since an error result holds no outcome.
            if (!outcome) co_return std::unexpected(std::move(outcome.error()));
            if (std::holds_alternative<FallBackToAdapter>(*outcome)) {
                outcome = co_await chat_adapter_attempt(routing, attempt);
                if (!outcome) co_return std::unexpected(std::move(outcome.error()));
            }
            if (auto* answer = std::get_if<ProxyAnswer>(&*outcome)) co_return std::move(*answer);
            if (std::holds_alternative<EndPass>(*outcome)) end_pass = true;
        }

        // Holds only if the pass skipped its whole list for cooldowns; one real attempt is enough
        // to leave the summary to that attempt's own result.
        if (!tried_in_pass && shortest_cooldown) routing.summary.note_all_cooling(*shortest_cooldown);
        PassOutcome next = wait_or_give_up(request.requested_model, request.request_id, routing.summary,
                                           routing.budget, pass, ClientFormat::Responses, request.stream);
        if (auto* give_up = std::get_if<GiveUp>(&next)) co_return notice_answer(give_up->reply);
        // The GiveUp case has returned above, so the variant is read here as a wait; std::get
        // would throw on another alternative.
        co_await wait_between_passes(timing, std::get<RetryAfterWait>(next).wait);
    }
    // Reached when the last permitted pass still ended in a wait instead of a reply.
    co_return notice_answer(notice_response(ClientFormat::Responses, request.requested_model,
                                            give_up_kind(routing.summary), request.stream));
}

// Takes the request by value so that this frame owns it while the inner coroutine and its routing
// state refer to it.
asio::awaitable<ProxyAnswer> handle_codex_responses(OpenAiRequest request) {
    auto answer = co_await proxy_codex_responses(request);
    if (answer) co_return std::move(*answer);
    core::log::warn(log_target, "codex responses 上游失败，改为会话内提示",
                    {{"request_id", request.request_id}, {"error", answer.error().chain()}});
    co_return notice_answer(
        notice_response(ClientFormat::Responses, request.requested_model, NoticeKind::UpstreamDown, request.stream));
}

}  // namespace vorn::gateway
