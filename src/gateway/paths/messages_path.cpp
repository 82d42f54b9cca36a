#include "gateway/paths/messages_path.hpp"

#include "adapters/anthropic_chat/request_client.hpp"
#include "core/text/text.hpp"
#include "gateway/paths/answers.hpp"
#include "gateway/paths/candidates.hpp"
#include "gateway/paths/outcome_store.hpp"
#include "gateway/paths/send_step.hpp"
#include "gateway/paths/tool_retry.hpp"
#include "gateway/paths/attempt_list.hpp"
#include "gateway/server/client_label.hpp"
#include "gateway/paths/openai_request.hpp"
#include "gateway/paths/messages_native.hpp"
#include "gateway/paths/pipeline_log.hpp"
#include "gateway/paths/request_outcome.hpp"
#include "gateway/paths/retry_budget.hpp"
#include "gateway/paths/workspace_inject.hpp"
#include "routing/settings/vendors.hpp"

namespace vorn::gateway {

namespace http = core::http;
using routing::AnthropicAccessMode;
using routing::ProviderProtocol;

namespace {

std::optional<std::string> catalog_anthropic_base(std::string_view provider) {
    const auto* vendor = routing::settings::vendor_by_id(provider);
    if (vendor && vendor->anthropic_base_url) return std::string(*vendor->anthropic_base_url);
    return std::nullopt;
}

}  // namespace

std::optional<std::string> native_base_for(const routing::ProviderConfig& candidate,
                                           const VendorAnthropicBase& lookup) {
    if (candidate.protocol == ProviderProtocol::Anthropic) return candidate.base_url;
    if (lookup) return lookup(candidate.provider);
    return catalog_anthropic_base(candidate.provider);
}

MessagesWay choose_messages_way(AnthropicAccessMode mode, const routing::ProviderConfig& candidate,
                                bool has_native_base, bool client_known, bool refused_before) {
    switch (mode) {
        case AnthropicAccessMode::Anthropic:
            return has_native_base ? MessagesWay::Native : MessagesWay::Skip;
        case AnthropicAccessMode::OpenAi:
            return MessagesWay::Adapter;
        case AnthropicAccessMode::Auto:
            break;
    }
    const bool anthropic_protocol = candidate.protocol == ProviderProtocol::Anthropic;
    if (core::text::ascii_iequals(candidate.provider, "moonshot") && !anthropic_protocol) return MessagesWay::Adapter;
    if (anthropic_protocol) return MessagesWay::NativeWithFallback;
    if (client_known && has_native_base) return refused_before ? MessagesWay::Adapter : MessagesWay::NativeWithFallback;
    return MessagesWay::Adapter;
}

namespace {

// A failed native answer: status, `retry-after`, and its body when it is at most 64 KiB (else,
// or when it cannot be read, the empty text).
constexpr std::size_t native_failure_limit = 64u * 1024u;

asio::awaitable<FailedAnswer> read_native_failure(http::ResponseStream& answer) {
    FailedAnswer out;
    out.status = static_cast<std::uint16_t>(answer.status());
    if (auto v = answer.headers().get("retry-after")) out.retry_after = std::string(*v);
    out.body = co_await read_failed_body(answer, native_failure_limit);
    co_return out;
}

// Closes the upstream connection of an answer that is not used.
void drop_answer(http::ResponseStream answer) { (void)answer; }

bool success_status(int status) { return status >= 200 && status <= 299; }

std::string inbound_user_agent(const http::Headers& headers) {
    auto ua = headers.get("user-agent");
    return ua && visible_ascii(*ua) ? std::string(*ua) : std::string{};
}

// What one attempt on a candidate gave.
struct AttemptResult {
    std::optional<ProxyAnswer> answer;
    std::optional<FailureClass> failure;  // no answer: the class to apply
    std::string_view mode = proxy_mode::anthropic_native;
};

// The client field is left out when the client kind is unknown.
void log_native_fallback(std::string_view rid, const routing::ProviderConfig& candidate,
                         std::optional<adapters::anthropic_chat::RequestClient> client_kind) {
    std::vector<core::log::Field> fields{{"request_id", rid}, {"provider", candidate.name}};
    if (client_kind) fields.emplace_back("client", adapters::anthropic_chat::request_client_label(client_kind));
    core::log::event(core::log::Level::Warn, log_target,
                     "anthropic native /v1/messages 不支持, fallback to openai adapter", fields);
}

}  // namespace

asio::awaitable<core::Result<ProxyAnswer>> proxy_anthropic_messages(const MessagesRequest& request) {
    const GatewayState& state = request.state;
    const std::string& rid = request.request_id;

    SettingsPtr settings = co_await settings_snapshot(state);
    const ProxyTiming& timing = request.timing;
    const RequestDecision decision = request_decision(state, request.headers, false, rid);
    const AppliedRules applied =
        apply_workspace_rules(request.body, *settings, RequestShape::AnthropicMessages, request.headers);
    const std::string model = requested_model(applied.body);
    const CandidateList list = resolve_request_candidates(state, *settings, model, timing.steady_now());
    if (list.candidates.empty()) co_return core::fail(std::string(no_candidates_error));

    const auto client_kind = adapters::anthropic_chat::classify_request_client(request.headers);
    const bool stream = request_wants_stream(applied.body);
    FailureSummary summary;
    RetryBudget budget = retry_budget_from_settings(*settings);
    const auto request_start = timing.steady_now();

    for (std::uint32_t pass = 0; pass < max_passes; ++pass) {
        summary.start_pass();
        std::uint32_t attempt_counter = 0;
        for (const routing::ProviderConfig& candidate : list.candidates) {
            const std::uint32_t attempt_index = attempt_counter++;
            const bool free_route = routing::is_free_channel(candidate);
            if (free_route) summary.free_route_tried = true;
            const bool has_key = candidate_has_key(candidate);
            if (!free_route && check_cooldown(state, candidate.id, timing.steady_now())) {
                core::log::warn(log_target, "provider 处于熔断冷却期，跳过",
                                {{"request_id", rid}, {"provider", candidate.name}});
                continue;
            }
            const auto attempt_start = timing.steady_now();
            const auto native_base = native_base_for(candidate, request.state->proxy.vendor_anthropic_base);
            bool refused_before = false;
            if (settings->anthropic_access_mode == AnthropicAccessMode::Auto && client_kind && native_base)
                refused_before = state->control.with_read(
                    [&](const GatewayControl& c) { return c.derived_cache.contains(candidate.id); });
            const MessagesWay way = choose_messages_way(settings->anthropic_access_mode, candidate,
                                                        native_base.has_value(), client_kind.has_value(),
                                                        refused_before);
            if (way == MessagesWay::Skip) {
                core::log::warn(log_target, "force-native mode skipped provider",
                                {{"request_id", rid}, {"provider", candidate.name}});
                continue;
            }

            AttemptResult result;
            bool use_adapter = way == MessagesWay::Adapter;
            if (!use_adapter) {
                result.mode = proxy_mode::anthropic_native;
                auto native = co_await proxy_messages_native(request, applied.body, decision, candidate, native_base);
                if (!native) {
                    result.failure = Retryable{std::chrono::seconds(2), RetryReason::Unavailable};
                } else if (success_status(native->status())) {
                    result.answer = relay_native_answer(request, std::move(*native), candidate, list, model);
                } else if (way == MessagesWay::NativeWithFallback &&
                           (native->status() == 404 || native->status() == 405)) {
                    log_native_fallback(rid, candidate, client_kind);
                    state->control.update([&](GatewayControl& c) { c.derived_cache.insert(candidate.id); });
                    drop_answer(std::move(native->upstream));
                    use_adapter = true;
                } else {
                    const FailedAnswer failed = co_await read_native_failure(native->upstream);
                    drop_answer(std::move(native->upstream));
                    const std::string shown = core::text::mask_key_in(failed.body, candidate.api_key);
                    core::log::warn(log_target, "provider returned anthropic error",
                                    {{"request_id", rid},
                                     {"provider", candidate.name},
                                     {"status", failed.status},
                                     {"body", shown}});
                    record_member_failure(state, list, candidate, status_failure_text(failed.status, shown),
                                          timing.steady_now());
                    const FailureClass verdict = classify_failed_answer(failed, has_key, free_route, timing);
                    if (auto kind = summary.note(verdict))
                        co_return notice_answer(notice_response(ClientFormat::Messages, model, *kind, stream));
                    continue;
                }
            }
            if (use_adapter) {
                result.mode = proxy_mode::openai_adapter;
                AdapterResult adapted = co_await proxy_messages_via_chat(request, applied.body, decision, candidate, list);
                if (auto* answer = std::get_if<ProxyAnswer>(&adapted))
                    result.answer = std::move(*answer);
                else
                    result.failure = std::get<FailureClass>(adapted);
            }

            if (result.failure) {
                core::log::warn(log_target, "provider anthropic request error",
                                {{"request_id", rid}, {"provider", candidate.name}});
                record_member_failure(state, list, candidate, failure_debug_text(*result.failure),
                                      timing.steady_now());
                if (auto kind = summary.note(*result.failure))
                    co_return notice_answer(notice_response(ClientFormat::Messages, model, *kind, stream));
                continue;
            }

            record_member_success(state, list, candidate, millis_since(timing, attempt_start));
            clear_cooldown(state, cooldown_key(candidate));
            const RequestOutcome outcome{rid, candidate, messages_path_text, result.mode, attempt_index,
                                         millis_since(timing, request_start), request.headers, true,
                                         applied.rules_applied};
            store_request_outcome(state, outcome, timing.now());
            co_return std::move(*result.answer);
        }

        PassOutcome next = wait_or_give_up(model, rid, summary, budget, pass, ClientFormat::Messages, stream);
        if (auto* give_up = std::get_if<GiveUp>(&next)) co_return notice_answer(std::move(give_up->reply));
        const auto wait = std::get<RetryAfterWait>(next).wait;
        co_await wait_between_passes(timing, wait);
    }
    co_return notice_answer(notice_response(ClientFormat::Messages, model, give_up_kind(summary), stream));
}

asio::awaitable<ProxyAnswer> handle_messages_stream(MessagesRequest request) {
    auto answer = co_await proxy_anthropic_messages(request);
    if (answer) co_return std::move(*answer);
    core::log::warn(log_target, "anthropic 上游失败，改为会话内提示",
                    {{"request_id", request.request_id}, {"error", answer.error().chain()}});
    co_return notice_answer(
        notice_response(ClientFormat::Messages, request.requested_model, NoticeKind::UpstreamDown, true));
}

asio::awaitable<ProxyAnswer> handle_messages_json(MessagesRequest request) {
    auto answer = co_await proxy_anthropic_messages(request);
    if (answer) co_return std::move(*answer);
    core::log::error(log_target, "inbound request failed",
                     {{"request_id", request.request_id},
                      {"client", request.client},
                      {"path", messages_path_text},
                      {"error", answer.error().chain()}});
    record_traffic_request(request.state, TrafficRecord{inbound_user_agent(request.headers), "网关", "-",
                                                        std::string(messages_path_text),
                                                        millis_since(request.timing, request.started), false});
    co_return notice_answer(
        notice_response(ClientFormat::Messages, request.requested_model, NoticeKind::UpstreamDown, false));
}

}  // namespace vorn::gateway
