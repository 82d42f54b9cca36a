/*
 * Supplies a proxy path with the pieces of its attempt loop: resolve the candidates, check a
 * cooldown, send, read and classify a failure, record the result and build the answer. Shared
 * stores are reached through short lambdas that copy a value out or change it in place, and none
 * of these lambdas awaits. The `box_id` of the candidate list links the steps: when it is set,
 * later failures and successes are credited to that strategy box's members, otherwise the
 * list-based recorders do nothing.
 */
#include "gateway/paths/attempt.hpp"

#include <algorithm>

#include "core/runtime.hpp"
#include "core/text/text.hpp"
#include "core/text/utf8.hpp"
#include "gateway/paths/key_report.hpp"
#include "gateway/paths/pipeline_log.hpp"
#include "gateway/accounting/relay.hpp"
#include "gateway/paths/upstream_request.hpp"
#include "routing/stores/key_pool_store.hpp"

namespace vorn::gateway {

asio::awaitable<void> wait_between_passes(const ProxyTiming& timing, std::chrono::nanoseconds wait) {
    // A sleep supplied by the timing replaces the real timer and receives the exact nanoseconds.
    if (timing.sleep) {
        co_await timing.sleep(wait);
        co_return;
    }
    // Rounded up so the wait is not cut short: 1.2 ms becomes 2 ms, where truncation would give 1
    // ms.
    co_await core::sleep_for(std::chrono::ceil<std::chrono::milliseconds>(wait));
}

std::uint64_t millis_since(const ProxyTiming& timing, core::time::Instant start) {
    auto d = timing.steady_now() - start;
    // A start later than the present counts as 0; cast to unsigned, a negative value would turn
    // into a huge one.
    if (d.count() < 0) return 0;
    // Part milliseconds are dropped, so 1.9 ms reports 1.
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

std::uint64_t millis_since(core::time::Instant start) {
    auto d = core::time::steady_now() - start;
    if (d.count() < 0) return 0;
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

RequestDecision request_decision(const GatewayState& state, const core::http::Headers& headers, bool force_codex,
                                 std::string_view request_id) {
    return resolve_request_decision(request_rules_snapshot(state), headers, force_codex, request_id);
}

// Works in two stages: the strategy store yields a box and its members' order for this turn, then
// each candidate is offered a key from its provider's pool. The stages lock different stores one
// after the other, so the strategy lock is already released when keys are picked.
CandidateList resolve_request_candidates(const GatewayState& state, const AppConfig& settings,
                                         std::string_view requested_model, core::time::Instant now) {
    const ProviderSettings ps = provider_settings(settings);
    const auto registry = state->model_registry.read();
    const auto fallback = fallback_model_name(ps);

    // Filled inside the update and used after it, so these hold copies rather than pointers into
    // the locked store.
    std::optional<routing::StrategyBox> box;
    std::vector<routing::ProviderConfig> from_box;
    state->strategy.update([&](StrategyState& s) {
        const routing::StrategyBox* found = find_strategy_box(s.boxes, requested_model, fallback);
        // Without a matching box both locals stay empty, and `candidate_list` receives a null box.
        if (!found) return;
        box = *found;
        // The order is worked out in the same update as the lookup, so the box, its sequence and
        // the health records belong to one state of the store.
        from_box = box_turn_candidates(*found, s.box_sequence, s.health, now, ps.providers, registry);
    });
    CandidateList list = candidate_list(box ? &*box : nullptr, std::move(from_box), ps);

    assign_pool_keys(list, [&](const routing::ProviderConfig& c) -> std::optional<std::string> {
        // The pool is copied out under the read lock. The rotation counters are updated afterwards
        // under their own lock, so the two are not held together.
        auto pool = state->key_pools.with_read([&](const routing::ApiKeyPoolsFile& f) -> std::optional<routing::ApiKeyPool> {
            const routing::ApiKeyPool* p = routing::find_provider_pool(f.pools, c.id);
            if (!p) return std::nullopt;
            return *p;
        });
        if (!pool) return std::nullopt;
        auto entry = state->pool_rotation.update(
            [&](routing::RotationCounters& counters) { return routing::select_pool_key(*pool, counters); });
        if (!entry) return std::nullopt;
        return entry->key;
    });
    return list;
}

bool candidate_has_key(const routing::ProviderConfig& candidate) { return !core::text::trim(candidate.api_key).empty(); }

std::optional<std::chrono::nanoseconds> check_cooldown(const GatewayState& state, const std::string& key,
                                                       core::time::Instant now) {
    // An update rather than a read, because checking a key can also remove its expired entry.
    return state->cooldowns.update([&](CooldownMap& m) { return m.check(key, now); });
}

void start_cooldown(const GatewayState& state, const std::string& key, core::time::Instant now) {
    state->cooldowns.update([&](CooldownMap& m) { m.start(key, now); });
}

void clear_cooldown(const GatewayState& state, const std::string& key) {
    state->cooldowns.update([&](CooldownMap& m) { m.clear(key); });
}

void store_request_outcome(const GatewayState& state, const RequestOutcome& outcome, core::time::TimePoint now) {
    // The records are built before any store is locked. `latest` is then moved into the state,
    // which leaves the separate `traffic` member intact for the call after it.
    OutcomeRecords records = record_request_outcome(outcome, now);
    state->last_proxy.update([&](std::optional<LastProxy>& last) { last = std::move(records.latest); });
    record_traffic_request(state, records.traffic);
}

void record_member_failure(const GatewayState& state, const CandidateList& list,
                           const routing::ProviderConfig& candidate, std::string failure_text,
                           core::time::Instant now) {
    // A list without a box has no breaker record to write to; this check also guards the
    // dereference of `box_id` below.
    if (!list.box_id) return;
    state->strategy.update([&](StrategyState& s) {
        note_member_failure(s.health, *list.box_id, list.box_cooldown_ms, candidate, std::move(failure_text), now);
    });
}

// For callers that know the box but hold no candidate list. The time is read before the lock is
// taken, so waiting for the lock does not shift the moment of failure.
void record_member_failure(const GatewayState& state, std::string_view box_id,
                           std::optional<std::uint64_t> box_cooldown_ms, const routing::ProviderConfig& candidate,
                           std::string failure_text) {
    const auto now = core::time::steady_now();
    state->strategy.update([&](StrategyState& s) {
        note_member_failure(s.health, box_id, box_cooldown_ms, candidate, std::move(failure_text), now);
    });
}

void record_member_success(const GatewayState& state, std::string_view box_id,
                           const routing::ProviderConfig& candidate, std::uint64_t attempt_ms) {
    state->strategy.update([&](StrategyState& s) { note_member_success(s.health, box_id, candidate, attempt_ms); });
}

void record_member_success(const GatewayState& state, const CandidateList& list,
                           const routing::ProviderConfig& candidate, std::uint64_t attempt_ms) {
    if (!list.box_id) return;
    state->strategy.update([&](StrategyState& s) { note_member_success(s.health, *list.box_id, candidate, attempt_ms); });
}

asio::awaitable<core::http::ClientResult<core::http::ResponseStream>> send_attempt(const GatewayState& state,
                                                                                   const ProxyTiming& timing,
                                                                                   AttemptRequest request) {
    core::http::ClientRequest req;
    req.method = std::move(request.method);
    req.url = std::move(request.url);
    req.headers = std::move(request.headers);
    req.body = std::move(request.body);
    // These limits come from the timing, unlike `upstream_post`, which sets the default ones.
    req.timeouts = timing.upstream;
    // The local handle stays in the coroutine's frame while the send is awaited.
    auto client = state->http_client;
    auto answer = co_await client->send(std::move(req));
    co_return answer;
}

core::http::ClientRequest upstream_post(std::string url, core::http::Headers headers, std::string body) {
    core::http::ClientRequest request;
    request.method = "POST";
    request.url = std::move(url);
    request.headers = std::move(headers);
    request.body = std::move(body);
    request.timeouts = core::http::Timeouts{};
    return request;
}

asio::awaitable<std::string> read_failed_body(core::http::ResponseStream& answer, std::size_t limit) {
    auto body = co_await answer.read_all(limit);
    // A read error and a body over the limit both end as an empty string, so callers cannot tell
    // them from a body that was really empty. Classification then has the status and `retry-after`
    // to go on.
    if (!body) co_return std::string{};
    co_return core::text::decode_lossy(*body);
}

// Status and `retry-after` are copied into the result, which therefore stays valid after the
// response is gone. The caller must keep the response alive until this coroutine completes, since
// it is taken by reference.
asio::awaitable<FailedAnswer> read_failed_answer(core::http::ResponseStream& response) {
    FailedAnswer out;
    out.status = static_cast<std::uint16_t>(response.status());
    if (auto v = response.headers().get("retry-after")) out.retry_after = std::string(*v);
    out.body = co_await read_failed_body(response);
    co_return out;
}

FailureClass classify_failed_answer(const FailedAnswer& answer, bool has_key, bool is_free_route,
                                    const ProxyTiming& timing) {
    std::optional<std::string_view> header;
    // A view into `answer`, valid for the classification call below; an absent header stays
    // distinct from an empty one.
    if (answer.retry_after) header = std::string_view(*answer.retry_after);
    return classify_upstream_failure(answer.status, answer.body, usable_retry_after(header), has_key, is_free_route,
                                     timing.now());
}

ProxyAnswer notice_answer(NoticeReply notice) {
    ProxyAnswer out;
    out.status = notice.status;
    out.headers.add("content-type", std::move(notice.content_type));
    // A notice without a cache rule sends no `cache-control` header at all, rather than an empty
    // one.
    if (!notice.cache_control.empty()) out.headers.add("cache-control", std::move(notice.cache_control));
    out.body = text_body(std::move(notice.body));
    return out;
}

UsageAccountPtr attempt_account(const GatewayState& state, std::string_view request_id,
                                const core::http::Headers& inbound, const routing::ProviderConfig& candidate,
                                const std::optional<ClientIdentity>& identity) {
    // The empty list has no `box_id`, so no failure hook is installed and the clock of the default
    // timing is not touched.
    return answer_account(state, request_id, inbound, identity, candidate, CandidateList{}, ProxyTiming{});
}

UsageAccountPtr answer_account(const GatewayState& state, std::string_view request_id,
                               const core::http::Headers& inbound, const std::optional<ClientIdentity>& identity,
                               const routing::ProviderConfig& candidate, const CandidateList& list,
                               const ProxyTiming& timing) {
    AccountingInputs in;
    in.request_id = std::string(request_id);
    in.state = state;
    AccountingLabels labels = accounting_labels(inbound, candidate);
    in.client_label = std::move(labels.client);
    in.channel_label = std::move(labels.provider);
    in.key = upstream_key_identity(candidate);
    in.client = identity;
    if (list.box_id) {
        const core::time::Clock* clock = timing.clock;
        // The hook can run long after this call, when an answer breaks off, so it owns copies of
        // the state handle, list and candidate. The clock is captured as a bare pointer and must
        // outlive the account.
        in.on_failure = [state, list, candidate, clock](const core::http::ClientError& error) {
            record_member_failure(state, list, candidate, error.message, clock->steady_now());
        };
    }
    return make_usage_account(std::move(in));
}

ProxyAnswer passthrough_answer(core::http::ResponseStream upstream, UsageAccountPtr account) {
    ProxyAnswer out;
    out.status = upstream.status();
    // Headers have to be copied before `upstream` is moved into the body below.
    for (const auto& h : upstream.headers())
        if (!core::http::iequals(h.name, "content-length")) out.headers.add(h.name, h.value);
    // The observer wraps the upstream body, so usage is read from the same bytes that go to the
    // client, without a second read.
    out.body = usage_observer_body(upstream_body(std::move(upstream)), std::move(account));
    return out;
}

ToolRetryPlan tool_retry_plan(const routing::ProviderConfig& candidate, bool is_free_route, std::size_t position,
                              std::size_t attempts, const RequestDecision& decision) {
    return tool_call_retry_plan(is_free_route, position, attempts, candidate.tool_text_retry_enabled,
                                candidate.tool_text_retry_extra, decision.rules.tool_text_retry);
}

ToolRetryStep tool_retry_step(const ToolRetryPlan& plan, std::uint32_t try_index, std::string_view request_id,
                              const routing::ProviderConfig& candidate) {
    // With a limit of 2, `try_index` 1 asks again; 2 switches if the plan allows it and otherwise
    // hands the text back. A limit of 0 never asks again.
    ToolRetryStep step = try_index < plan.limit      ? ToolRetryStep::AskAgain
                         : plan.switch_candidate    ? ToolRetryStep::Switch
                                                  : ToolRetryStep::HandBack;
    std::string_view message = step == ToolRetryStep::AskAgain ? "当前模型未返回工具调用，再要一次"
                               : step == ToolRetryStep::Switch ? "当前模型多次未返回工具调用，换下一条"
                                                               : "多次未返回工具调用，交回文本";
    core::log::warn(log_target, message,
                    {{"request_id", request_id},
                     {"provider", candidate.name},
                     {"model", candidate.model_name},
                     {"try_index", try_index}});
    return step;
}

}  // namespace vorn::gateway
