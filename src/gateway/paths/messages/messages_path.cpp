#include "gateway/paths/messages/messages_path.hpp"
#include "core/runtime.hpp"
#include "gateway/server/state.hpp"

#include "adapters/anthropic_chat/request_client.hpp"
#include "core/text/text.hpp"
#include "gateway/paths/attempt/answers.hpp"
#include "gateway/paths/attempt/candidates.hpp"
#include "gateway/paths/attempt/outcome_store.hpp"
#include "gateway/paths/attempt/send_step.hpp"
#include "gateway/paths/attempt/tool_retry.hpp"
#include "gateway/paths/attempt/attempt_list.hpp"
#include "gateway/paths/attempt/pass_loop.hpp"
#include "gateway/server/client_label.hpp"
#include "gateway/paths/attempt/proxy_request.hpp"
#include "gateway/paths/messages/messages_native.hpp"
#include "gateway/log_target.hpp"
#include "gateway/server/request_outcome.hpp"
#include "gateway/paths/attempt/retry_budget.hpp"
#include "gateway/paths/attempt/workspace_inject.hpp"
#include "routing/settings/vendors.hpp"

namespace vorn::gateway {

const PassPolicy messages_pass_policy{
    .own_snapshot = true,
    .workspace_rules = RequestShape::AnthropicMessages,
    .force_codex = false,
    .format = ClientFormat::Messages,
    .attempt_list = false,
    .cooldown_skip = CooldownSkip::ProviderId,
    .cooldown_skip_log = "provider 处于熔断冷却期，跳过",
    .cooldown_on_auth = false,
    .note_all_cooling = false,
};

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

// A failed native answer is read for its classification up to 64 KiB (longer: the empty text).
constexpr std::size_t native_failure_limit = 64u * 1024u;

std::string inbound_user_agent(const http::Headers& headers) {
    auto ua = headers.get("user-agent");
    return ua && visible_ascii(*ua) ? std::string(*ua) : std::string{};
}

// The client field is left out when the client kind is unknown.
void log_native_fallback(std::string_view rid, const routing::ProviderConfig& candidate,
                         std::optional<adapters::anthropic_chat::RequestClient> client_kind) {
    std::vector<core::log::Field> fields{{"request_id", rid}, {"provider", candidate.name}};
    if (client_kind) fields.emplace_back("client", adapters::anthropic_chat::request_client_label(client_kind));
    core::log::event(core::log::Level::Warn, log_target,
                     "anthropic native /v1/messages 不支持, fallback to openai adapter", fields);
}


// A failure of either way, logged as the way's request error.
AttemptOutcome way_failed(const PassContext& r, const PassAttempt& a, FailureClass verdict) {
    core::log::warn(log_target, "provider anthropic request error",
                    {{"request_id", r.request_id()}, {"provider", a.candidate.name}});
    return failed_with(std::move(verdict));
}

using ClientKind = std::optional<adapters::anthropic_chat::RequestClient>;

// The native way (or, by the way chosen, the hand-over to the adapter way).
asio::awaitable<core::Result<AttemptOutcome>> native_attempt(PassContext& r, const PassAttempt& a,
                                                             ClientKind client_kind) {
    const ProxyRequest& request = *r.request;
    const GatewayState& state = request.state;
    const routing::ProviderConfig& candidate = a.candidate;
    const auto mode = r.settings->anthropic_access_mode;

    const auto native_base = native_base_for(candidate, state->proxy.vendor_anthropic_base);
    bool refused_before = false;
    if (mode == AnthropicAccessMode::Auto && client_kind && native_base)
        refused_before =
            state->control.with_read([&](const GatewayControl& c) { return c.derived_cache.contains(candidate.id); });
    const MessagesWay way =
        choose_messages_way(mode, candidate, native_base.has_value(), client_kind.has_value(), refused_before);
    if (way == MessagesWay::Skip) {
        core::log::warn(log_target, "force-native mode skipped provider",
                        {{"request_id", r.request_id()}, {"provider", candidate.name}});
        co_return AttemptOutcome(NextCandidate{});
    }
    if (way == MessagesWay::Adapter) co_return AttemptOutcome(FallBackToAdapter{});

    auto sent = co_await proxy_messages_native(r, a, native_base, native_failure_limit);
    if (!sent) {
        const bool gone = co_await core::cancelled();
        if (gone) co_return std::unexpected(cancelled_error());
    }
    if (!sent || std::holds_alternative<Unreachable>(*sent))
        co_return way_failed(r, a, Retryable{std::chrono::seconds(2), RetryReason::Unavailable});
    if (auto* answer = std::get_if<http::ResponseStream>(&*sent)) {
        auto whole = co_await read_plain_answer(*answer, r.stream);
        if (!whole && whole.error().cancelled) co_return std::unexpected(cancelled_error());
        if (!whole) {
            log_read_failure(r, candidate, whole.error());
            co_return way_failed(r, a, Retryable{std::chrono::seconds(2), RetryReason::Unavailable, true});
        }
        ProxyAnswer relayed = relay_native_answer(request, std::move(*answer), candidate, r.candidates,
                                                  r.requested_model, std::move(*whole));
        r.record_success(a, messages_path_text, proxy_mode::anthropic_native);
        co_return AttemptOutcome(std::move(relayed));
    }
    auto& refused = std::get<Refused>(*sent);
    const FailedAnswer& failed = refused.failed;
    if (way == MessagesWay::NativeWithFallback && (failed.status == 404 || failed.status == 405)) {
        log_native_fallback(r.request_id(), candidate, client_kind);
        state->control.update([&](GatewayControl& c) { c.derived_cache.insert(candidate.id); });
        co_return AttemptOutcome(FallBackToAdapter{});
    }
    const std::string shown = core::text::mask_key_in(failed.body, candidate.api_key);
    core::log::warn(log_target, "provider returned anthropic error",
                    {{"request_id", r.request_id()},
                     {"provider", candidate.name},
                     {"status", failed.status},
                     {"body", shown}});
    co_return AttemptOutcome(AttemptFailed{std::move(refused.verdict), status_failure_text(failed.status, shown), false});
}

asio::awaitable<core::Result<AttemptOutcome>> adapter_attempt(PassContext& r, const PassAttempt& a) {
    AdapterResult adapted = co_await proxy_messages_via_chat(r, a);
    if (co_await core::cancelled()) co_return std::unexpected(cancelled_error());
    if (auto* failure = std::get_if<FailureClass>(&adapted)) co_return way_failed(r, a, std::move(*failure));
    r.record_success(a, messages_path_text, proxy_mode::openai_adapter);
    co_return AttemptOutcome(std::move(std::get<ProxyAnswer>(adapted)));
}

}  // namespace

asio::awaitable<core::Result<ProxyAnswer>> proxy_anthropic_messages(ProxyRequest& request) {
    auto begun = co_await begin_passes(request, messages_pass_policy);
    if (!begun) co_return std::unexpected(std::move(begun.error()));
    const ClientKind client_kind = adapters::anthropic_chat::classify_request_client(request.headers);
    AttemptFunction attempt = [client_kind](PassContext& r, const PassAttempt& a,
                                            AttemptWay way) -> asio::awaitable<core::Result<AttemptOutcome>> {
        if (way == AttemptWay::Adapter) return adapter_attempt(r, a);
        return native_attempt(r, a, client_kind);
    };
    co_return co_await run_passes(*begun, messages_pass_policy, attempt);
}

asio::awaitable<ProxyAnswer> handle_messages_stream(ProxyRequest request) {
    // A client that goes away ends the passes through the cancelled results they look at.
    co_await core::handle_cancellation_without_exceptions();
    auto answer = co_await proxy_anthropic_messages(request);
    if (answer) co_return std::move(*answer);
    if (co_await core::cancelled()) co_return ProxyAnswer{};  // the client went away: dropped
    core::log::warn(log_target, "anthropic 上游失败，改为会话内提示",
                    {{"request_id", request.request_id}, {"error", answer.error().chain()}});
    co_return notice_answer(
        notice_response(ClientFormat::Messages, request.requested_model, NoticeKind::UpstreamDown, true));
}

asio::awaitable<ProxyAnswer> handle_messages_json(ProxyRequest request) {
    // A client that goes away ends the passes through the cancelled results they look at.
    co_await core::handle_cancellation_without_exceptions();
    auto answer = co_await proxy_anthropic_messages(request);
    if (answer) co_return std::move(*answer);
    if (co_await core::cancelled()) co_return ProxyAnswer{};  // the client went away: dropped
    core::log::error(log_target, "inbound request failed",
                     {{"request_id", request.request_id},
                      {"client", request.client},
                      {"path", messages_path_text},
                      {"error", answer.error().chain()}});
    record_traffic_request(request.state, TrafficRecord{inbound_user_agent(request.headers), "网关", "-",
                                                        std::string(messages_path_text),
                                                        millis_since(request.timing, request.started), false,
                                                        std::nullopt});
    co_return notice_answer(
        notice_response(ClientFormat::Messages, request.requested_model, NoticeKind::UpstreamDown, false));
}

}  // namespace vorn::gateway
