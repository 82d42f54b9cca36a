#include "gateway/paths/messages/messages_native.hpp"

#include "gateway/paths/attempt/answers.hpp"
#include "gateway/paths/attempt/send_step.hpp"
#include "gateway/paths/attempt/upstream_request.hpp"
#include "gateway/accounting/relay.hpp"
#include "gateway/server/request_outcome.hpp"
#include "routing/urls/url_join.hpp"

namespace vorn::gateway {

namespace http = core::http;

asio::awaitable<core::Result<SendOutcome>> proxy_messages_native(const PassContext& routing,
                                                                 const PassAttempt& attempt,
                                                                 const std::optional<std::string>& native_base,
                                                                 std::size_t failure_limit) {
    const ProxyRequest& request = *routing.request;
    const routing::ProviderConfig& candidate = attempt.candidate;
    const std::string& rid = request.request_id;
    const std::string& base = native_base ? *native_base : candidate.base_url;
    std::string url = routing::join_upstream_url(base, "v1/messages");

    const auto& rules = routing.decision.rules;
    std::string upstream_body =
        prepare_chat_body(routing.body, candidate.model_name, rules.default_max_tokens.has_value(),
                          rules.default_max_tokens.value_or(0), rid);
    upstream_body = apply_body_field_rules(std::move(upstream_body), rules.body_fields, rid);

    SendPlan send{"POST", std::move(url), std::move(upstream_body), KeyStyle::AnthropicKey,
                  SendPlan::JsonType::WhenMissing, "proxying anthropic messages request",
                  send_log_fields({{"request_id", rid},
                                  {"provider", candidate.name},
                                  {"model", candidate.model_name},
                                  {"path", "v1/messages"},
                                  {"mode", proxy_mode::anthropic_native}}),
                  failure_limit};
    send.stream = routing.stream;
    // Everything the send refers to belongs to the request and its passes; the plan moves into it.
    return send_once(request.state, request.timing, request.headers, candidate, rules.headers, rid,
                     attempt.is_free_route, std::move(send));
}

ProxyAnswer relay_native_answer(const ProxyRequest& request, core::http::ResponseStream answer,
                                const routing::ProviderConfig& candidate, const CandidateList& list,
                                std::string model, std::optional<std::string> whole) {
    auto account = answer_account(request.state, request.request_id, request.headers, request.identity, candidate,
                                  list, request.timing);
    ProxyAnswer relayed = relay_upstream_answer(std::move(answer), account, std::move(model), std::move(whole));
    return wrap_answer_for_accounting(std::move(relayed), std::move(account));
}

}  // namespace vorn::gateway
