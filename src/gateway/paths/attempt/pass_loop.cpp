#include "gateway/paths/attempt/pass_loop.hpp"
#include "gateway/paths/attempt/answers.hpp"
#include "core/runtime.hpp"
#include "gateway/paths/attempt/send_step.hpp"
#include "gateway/server/state.hpp"

#include <algorithm>
#include <span>
#include <vector>

#include "gateway/paths/attempt/attempt_list.hpp"
#include "gateway/paths/attempt/candidates.hpp"
#include "gateway/paths/attempt/outcome_store.hpp"
#include "gateway/log_target.hpp"
#include "gateway/server/request_outcome.hpp"
#include "routing/records/settings.hpp"
#include "routing/settings/free_routes.hpp"

namespace vorn::gateway {

ProxyAnswer PassContext::notice(NoticeKind kind) const {
    return notice_answer(notice_response(format, requested_model, kind, stream));
}

void PassContext::record_success(const PassAttempt& attempt, std::string_view path, std::string_view mode) {
    const ProxyTiming& t = timing();
    clear_cooldown(state(), attempt.cooldown_key);
    store_request_outcome(state(),
                          RequestOutcome{request_id(), attempt.candidate, path, mode,
                                         static_cast<std::uint32_t>(attempt.index), millis_since(t, started),
                                         request->headers, true, rules_applied},
                          t.now());
    record_member_success(state(), candidates, attempt.candidate, millis_since(t, attempt.started));
}

void PassContext::record_give_up(const routing::ProviderConfig& candidate, std::size_t index) const {
    const ProxyTiming& t = timing();
    OutcomeRecords records = record_request_outcome(
        RequestOutcome{request_id(), candidate, request->path, "", static_cast<std::uint32_t>(index),
                       millis_since(t, started), request->headers, false, rules_applied},
        t.now());
    record_traffic_request(state(), records.traffic);
}

bool FailureLog::first_time(std::string_view message, std::string_view provider, std::string_view error) {
    for (Kind& k : kinds_) {
        if (k.message == message && k.provider == provider && k.error == error) {
            ++k.repeats;
            return false;
        }
    }
    kinds_.push_back(Kind{std::string(message), std::string(provider), std::string(error), 0});
    return true;
}

void FailureLog::summarise(std::string_view request_id) const {
    for (const Kind& k : kinds_) {
        if (k.repeats == 0) continue;
        core::log::warn(log_target, "同一次请求内重复的上游失败",
                        {{"request_id", request_id},
                         {"failure", k.message},
                         {"provider", k.provider},
                         {"error", k.error},
                         {"repeats", k.repeats}});
    }
}

void log_read_failure(const PassContext& c, const routing::ProviderConfig& candidate,
                      const core::http::ClientError& error) {
    if (c.failures.first_time("读取上游回复失败", candidate.name, error.message))
        core::log::warn(log_target, "读取上游回复失败",
                        {{"request_id", c.request_id()}, {"provider", candidate.name}, {"error", error.message}});
}

AttemptFailed failed_with(FailureClass verdict) {
    AttemptFailed out{std::move(verdict), std::nullopt, false};
    out.breaker_text = failure_debug_text(out.verdict);
    return out;
}

asio::awaitable<core::Result<AttemptOutcome>> ready_outcome(AttemptOutcome outcome) { co_return outcome; }

asio::awaitable<core::Result<PassContext>> begin_passes(ProxyRequest& request, const PassPolicy& policy) {
    if (policy.own_snapshot) request.settings = co_await settings_snapshot(request.state);
    co_return begin_passes_now(request, policy);
}

core::Result<PassContext> begin_passes_now(ProxyRequest& request, const PassPolicy& policy) {
    const GatewayState& state = request.state;
    const ProxyTiming& timing = request.timing;

    PassContext c;
    c.request = &request;
    c.format = policy.format;
    c.settings = std::move(request.settings);
    c.decision = request_decision(state, request.headers, policy.force_codex, request.request_id);
    if (policy.workspace_rules) {
        AppliedRules applied =
            apply_workspace_rules(std::move(request.body), c.settings, *policy.workspace_rules, request.headers);
        c.body.text = std::move(applied.body);
        c.rules_applied = applied.rules_applied;
        ModelAndStream asked = requested_model_and_stream(c.body.text);
        c.requested_model = std::move(asked.model);
        c.stream = asked.stream;
    } else {
        c.body.text = std::move(request.body);
        c.body.open = std::move(request.chat_edit);
        c.rules_applied = request.rules_applied;
        c.requested_model = request.requested_model;
        c.stream = request.stream;
    }
    // A body the workspace rules rewrote is in the sorted form (one they could not read is not JSON).
    c.body.sorted = c.rules_applied;
    c.candidates = resolve_request_candidates(state, *c.settings, c.requested_model, timing.steady_now());
    if (c.candidates.candidates.empty()) return core::fail(std::string(no_candidates_error));
    c.budget = retry_budget_from_settings(*c.settings);
    c.started = timing.steady_now();
    return c;
}

namespace {

// The candidate is passed over in this pass; `shortest` keeps the shortest remaining cooldown.
bool skip_for_cooldown(const PassContext& c, const PassPolicy& policy, const PassAttempt& a,
                       std::optional<std::chrono::nanoseconds>& shortest) {
    std::optional<std::chrono::nanoseconds> remaining;
    switch (policy.cooldown_skip) {
        case CooldownSkip::AttemptKey:
            remaining = check_cooldown(c.state(), a.cooldown_key, c.timing().steady_now());
            break;
        case CooldownSkip::ProviderId:
            if (!a.is_free_route) remaining = check_cooldown(c.state(), a.candidate.id, c.timing().steady_now());
            break;
    }
    if (!remaining) return false;
    shortest = shortest ? std::min(*shortest, *remaining) : *remaining;
    if (!policy.cooldown_skip_log.empty())
        core::log::warn(log_target, policy.cooldown_skip_log,
                        {{"request_id", c.request_id()}, {"provider", a.candidate.name}});
    return true;
}

}  // namespace

asio::awaitable<core::Result<ProxyAnswer>> run_passes(PassContext& c, const PassPolicy& policy,
                                                      const AttemptFunction& attempt) {
    const ProxyTiming& timing = c.timing();
    // However the passes end, repeated failures are summed up once.
    struct SummariseAtEnd {
        const PassContext& c;
        ~SummariseAtEnd() { c.failures.summarise(c.request_id()); }
    } summarise_at_end{c};
    // The candidate tried last and its place in its pass; before any try, the first one. A
    // candidate of an attempt list is kept as a copy (the list is made anew each pass).
    std::optional<routing::ProviderConfig> last_copy;
    const routing::ProviderConfig* last_tried = &c.candidates.candidates.front();
    std::size_t last_index = 0;
    auto give_up = [&](ProxyAnswer notice) {
        c.record_give_up(*last_tried, last_index);
        return notice;
    };
    // Without a free route the attempt list is the candidates as they are: they are walked in
    // place instead of copied.
    const bool expands = policy.attempt_list &&
                         std::any_of(c.candidates.candidates.begin(), c.candidates.candidates.end(),
                                     [](const routing::ProviderConfig& p) { return routing::is_free_channel(p); });

    for (std::uint32_t pass = 0; pass < max_passes; ++pass) {
        c.pass = pass;
        c.summary.start_pass();
        std::vector<routing::ProviderConfig> expanded;
        std::span<const routing::ProviderConfig> list = c.candidates.candidates;
        if (expands) {
            expanded = build_attempt_list(c.candidates.candidates, c.settings->failover_enabled);
            list = expanded;
        }
        // Candidates whose stream broke off in an earlier pass wait while another one is left.
        const bool unbroken_left = std::any_of(list.begin(), list.end(), [&](const routing::ProviderConfig& p) {
            return !c.broke_off(cooldown_key(p)) &&
                   routing::settings::is_configured_provider(p);
        });
        bool tried_in_pass = false;
        bool skipped_unconfigured = false;
        std::optional<std::chrono::nanoseconds> shortest_cooldown;

        for (std::size_t index = 0; index < list.size(); ++index) {
            const routing::ProviderConfig& candidate = list[index];
            PassAttempt a{candidate,
                          index,
                          list.size(),
                          cooldown_key(candidate),
                          routing::is_free_channel(candidate),
                          candidate_has_key(candidate),
                          {}};
            // A free route nobody gave an origin is no provider: nothing is sent to it.
            if (a.is_free_route && !routing::settings::is_configured_provider(candidate)) {
                skipped_unconfigured = true;
                continue;
            }
            if (unbroken_left && c.broke_off(a.cooldown_key)) continue;
            if (a.is_free_route) c.summary.free_route_tried = true;
            if (skip_for_cooldown(c, policy, a, shortest_cooldown)) continue;
            // Failed attempts and waits have used up the budget: no attempt starts any more.
            if (!c.budget.allows_attempt()) co_return give_up(c.notice(give_up_kind(c.summary)));
            tried_in_pass = true;
            a.started = timing.steady_now();

            core::Result<AttemptOutcome> outcome = co_await attempt(c, a, AttemptWay::First);
            if (!outcome) co_return std::unexpected(std::move(outcome.error()));
            if (std::holds_alternative<FallBackToAdapter>(*outcome)) {
                outcome = co_await attempt(c, a, AttemptWay::Adapter);
                if (!outcome) co_return std::unexpected(std::move(outcome.error()));
            }
            if (auto* answer = std::get_if<ProxyAnswer>(&*outcome)) {
                // A stream that breaks off from now on ends with the notice, not cut short.
                if (c.stream && answer->body)
                    answer->body = ending_on_break(std::move(answer->body), c.format, c.requested_model);
                co_return std::move(*answer);
            }
            c.budget.spend(timing.steady_now() - a.started);
            if (expands) {
                last_copy = candidate;
                last_tried = &*last_copy;
            } else {
                last_tried = &candidate;
            }
            last_index = index;
            if (std::holds_alternative<EndPass>(*outcome)) break;
            if (auto* failed = std::get_if<AttemptFailed>(&*outcome)) {
                if (failed->breaker_text)
                    record_member_failure(c.state(), c.candidates, candidate, std::move(*failed->breaker_text),
                                          timing.steady_now());
                const auto* retry = std::get_if<Retryable>(&failed->verdict);
                const bool broke_off = retry && retry->after_head;
                if (auto kind = c.summary.note(failed->verdict)) {
                    if (policy.cooldown_on_auth && *kind == NoticeKind::Auth)
                        start_cooldown(c.state(), a.cooldown_key, timing.steady_now());
                    co_return give_up(c.notice(*kind));
                }
                // A stream that broke off after its head ends the pass: the next attempt comes
                // after the wait between passes, and on another candidate while one is left.
                if (broke_off) {
                    c.broken_off.push_back(a.cooldown_key);
                    break;
                }
                if (failed->end_pass) break;
            }
        }

        // Not one candidate could be tried, and none will be after a wait: said at once.
        if (!tried_in_pass && !shortest_cooldown && skipped_unconfigured)
            co_return give_up(c.notice(NoticeKind::NotConfigured));
        if (policy.note_all_cooling && !tried_in_pass && shortest_cooldown)
            c.summary.note_all_cooling(*shortest_cooldown);
        PassOutcome next =
            wait_or_give_up(c.requested_model, c.request_id(), c.summary, c.budget, pass, c.format, c.stream);
        if (auto* gave_up = std::get_if<GiveUp>(&next)) co_return give_up(notice_answer(std::move(gave_up->reply)));
        const auto wait = std::get<RetryAfterWait>(next).wait;
        co_await wait_between_passes(timing, wait);
        if (co_await core::cancelled()) co_return std::unexpected(cancelled_error());
    }
    co_return give_up(c.notice(give_up_kind(c.summary)));
}

}  // namespace vorn::gateway
