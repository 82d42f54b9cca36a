#include "gateway/paths/messages_native.hpp"

#include "core/text/text.hpp"
#include "gateway/paths/answers.hpp"
#include "gateway/paths/candidates.hpp"
#include "gateway/paths/outcome_store.hpp"
#include "gateway/paths/send_step.hpp"
#include "gateway/paths/tool_retry.hpp"
#include "gateway/paths/key_report.hpp"
#include "gateway/accounting/relay.hpp"
#include "gateway/paths/pipeline_log.hpp"
#include "gateway/paths/request_outcome.hpp"
#include "gateway/paths/upstream_request.hpp"
#include "routing/urls/url_join.hpp"

namespace vorn::gateway {

namespace http = core::http;

asio::awaitable<core::Result<NativeAnswer>> proxy_messages_native(const MessagesRequest& request,
                                                                 const std::string& body,
                                                                 const RequestDecision& decision,
                                                                 const routing::ProviderConfig& candidate,
                                                                 const std::optional<std::string>& native_base) {
    const std::string& rid = request.request_id;
    const std::string& base = native_base ? *native_base : candidate.base_url;
    std::string url = routing::join_upstream_url(base, "v1/messages");

    const auto& rules = decision.rules;
    std::string upstream_body =
        prepare_chat_body(body, candidate.model_name, rules.default_max_tokens.has_value(),
                          rules.default_max_tokens.value_or(0), rid);
    upstream_body = apply_body_field_rules(std::move(upstream_body), rules.body_fields, rid);

    auto headers = prepare_upstream_headers(request.headers, candidate.api_key, KeyStyle::AnthropicKey, rules.headers, rid);
    if (!headers) co_return std::unexpected(headers.error());
    if (!headers->contains("content-type")) headers->add("content-type", "application/json");

    core::log::info(log_target, "proxying anthropic messages request",
                    {{"request_id", rid},
                     {"provider", candidate.name},
                     {"model", candidate.model_name},
                     {"path", "v1/messages"},
                     {"mode", proxy_mode::anthropic_native}});

    AttemptRequest attempt{"POST", std::move(url), std::move(*headers), std::move(upstream_body)};
    auto sent = co_await send_attempt(request.state, request.timing, std::move(attempt));
    report_key_used(request.state, candidate, rid);
    if (!sent) {
        report_key_failure(request.state, candidate, sent.error().message);
        co_return core::fail(sent.error().message);
    }
    co_return NativeAnswer{std::move(*sent)};
}

ProxyAnswer relay_native_answer(const MessagesRequest& request, NativeAnswer answer,
                                const routing::ProviderConfig& candidate, const CandidateList& list,
                                std::string model) {
    auto account = answer_account(request.state, request.request_id, request.headers, request.identity, candidate,
                                  list, request.timing);
    ProxyAnswer relayed = relay_upstream_answer(std::move(answer.upstream), account, std::move(model));
    return wrap_answer_for_accounting(std::move(relayed), std::move(account));
}

}  // namespace vorn::gateway
