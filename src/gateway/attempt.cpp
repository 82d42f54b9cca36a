/*
 * Picks upstream candidates with their keys and records how attempts on them went. Nothing is kept
 * here: cooldowns, member health, box turns and rotation counters live in the shared state and are
 * changed by short functions passed to a store's update. Resolution reads the same health that the
 * member records write, and a finished request ends in the latest-proxy record and the traffic
 * statistics. The remaining functions build requests, answers and accounting objects from their
 * arguments.
 */
#include "gateway/attempt.hpp"

#include "core/text/utf8.hpp"
#include "core/time/clock.hpp"
#include "gateway/attempt_list.hpp"
#include "gateway/key_report.hpp"
#include "gateway/upstream_request.hpp"
#include "routing/stores/key_pool_store.hpp"

namespace vorn::gateway {

CandidateList resolve_request_candidates(const GatewayState& state, const AppConfig& settings,
                                         std::string_view requested_model) {
    const ProviderSettings provider = provider_settings(settings);
    const auto registry = state->model_registry.read();
    // Names no pool key during resolution, so keys are chosen only after the strategy update has
    // returned and the rotation update never nests inside it.
    const PoolKeyChooser keep_own = [](const routing::ProviderConfig&) { return std::optional<std::string>{}; };
    CandidateList list = state->strategy.update([&](StrategyState& s) {
        CandidateSources sources{provider, registry, s.boxes};
        return resolve_candidates(sources, requested_model, s.box_sequence, s.health, core::time::steady_now(),
                                  keep_own);
    });
    // This local snapshot outlives the assignment below, which keeps the pool pointers found in it
    // valid while the rotation counters are in use.
    const routing::ApiKeyPoolsFile pools = key_pools_snapshot(state);
    if (pools.pools.empty()) return list;
    assign_pool_keys(list, [&](const routing::ProviderConfig& candidate) -> std::optional<std::string> {
        const routing::ApiKeyPool* pool = routing::find_provider_pool(pools.pools, candidate.id);
        if (!pool) return std::nullopt;
        // Requests share these counters, so the selection runs wholly inside the update, where no
        // other request can touch them.
        auto entry = state->pool_rotation.update(
            [&](routing::RotationCounters& counters) { return routing::select_pool_key(*pool, counters); });
        if (!entry) return std::nullopt;
        return entry->key;
    });
    return list;
}

std::optional<std::chrono::nanoseconds> check_cooldown(const GatewayState& state, const std::string& key) {
    const auto now = core::time::steady_now();
    return state->cooldowns.update([&](auto& map) -> std::optional<std::chrono::nanoseconds> {
        auto it = map.find(key);
        if (it == map.end()) return std::nullopt;
        const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(now - it->second);
        // With the 30 s period, a key whose cooldown began 12 s ago has 18 s left; at exactly 30 s
        // the test fails and the entry goes.
        if (elapsed < cooldown_period) return std::chrono::nanoseconds(cooldown_period) - elapsed;
        map.erase(it);
        return std::nullopt;
    });
}

void start_cooldown(const GatewayState& state, const std::string& key) {
    const auto now = core::time::steady_now();
    // Assignment overwrites an earlier start, so a repeated call begins the full period again.
    state->cooldowns.update([&](auto& map) { map[key] = now; });
}

void clear_cooldown(const GatewayState& state, const std::string& key) {
    state->cooldowns.update([&](auto& map) { map.erase(key); });
}

void record_member_failure(const GatewayState& state, std::string_view box_id,
                           std::optional<std::uint64_t> box_cooldown_ms, const routing::ProviderConfig& candidate,
                           std::string failure_text) {
    const auto now = core::time::steady_now();
    state->strategy.update([&](StrategyState& s) {
        // The text is moved out inside the lambda, so the update must run it no more than once.
        note_member_failure(s.health, box_id, box_cooldown_ms, candidate, std::move(failure_text), now);
    });
}

void record_member_success(const GatewayState& state, std::string_view box_id,
                           const routing::ProviderConfig& candidate, std::uint64_t attempt_ms) {
    state->strategy.update([&](StrategyState& s) { note_member_success(s.health, box_id, candidate, attempt_ms); });
}

void store_request_outcome(const GatewayState& state, const RequestOutcome& outcome) {
    // Built before either store is touched, so the latest-proxy record and the statistics come
    // from one set of records.
    OutcomeRecords records = record_request_outcome(outcome, core::time::now());
    LastProxy last;
    last.provider_id = records.latest.provider_id;
    last.provider_name = records.latest.provider_name;
    last.model = outcome.candidate.model_name;
    last.path = records.latest.path;
    last.client = records.latest.client;
    last.mode = records.latest.mode;
    last.success = outcome.success;
    state->last_proxy.assign(std::move(last));
    record_traffic_request(state, records.traffic);
}

asio::awaitable<std::string> read_failed_body(core::http::ResponseStream& answer, std::size_t limit) {
    auto body = co_await answer.read_all(limit);
    // A caller cannot tell this empty text from that of an answer whose body really was empty.
    if (!body) co_return std::string{};
    co_return core::text::decode_lossy(*body);
}

core::http::ClientRequest upstream_post(std::string url, core::http::Headers headers, std::string body) {
    core::http::ClientRequest request;
    request.method = "POST";
    request.url = std::move(url);
    request.headers = std::move(headers);
    request.body = std::move(body);
    request.timeouts = core::http::Timeouts{};  // connect 15 s, head 600 s, idle 300 s, no total
    return request;
}

ProxyAnswer notice_answer(NoticeReply reply) {
    ProxyAnswer out;
    out.status = reply.status;
    out.headers.add("content-type", std::move(reply.content_type));
    if (!reply.cache_control.empty()) out.headers.add("cache-control", std::move(reply.cache_control));
    out.body = text_body(std::move(reply.body));
    return out;
}

UsageAccountPtr attempt_account(const GatewayState& state, std::string_view request_id,
                                const core::http::Headers& inbound, const routing::ProviderConfig& candidate,
                                const std::optional<ClientIdentity>& identity) {
    AccountingLabels labels = accounting_labels(inbound, candidate);
    AccountingInputs inputs;
    inputs.request_id = std::string(request_id);
    inputs.state = state;
    inputs.client_label = std::move(labels.client);
    inputs.channel_label = std::move(labels.provider);
    inputs.key = upstream_key_identity(candidate);
    inputs.client = identity;
    // The traffic flag and the failure hook keep their defaults, and an account gives only const
    // access to its inputs, so a hook has to be set before the account is made.
    return make_usage_account(std::move(inputs));
}

std::uint64_t millis_since(core::time::Instant start) {
    const auto elapsed = core::time::steady_now() - start;
    // A start at or after now gives 0; without this, -1 ms cast to unsigned would become 2^64-1.
    // Otherwise the fraction is dropped: 1.9 ms gives 1.
    if (elapsed.count() <= 0) return 0;
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
}

}  // namespace vorn::gateway
