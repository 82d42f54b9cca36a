#include "gateway/paths/responses/responses_path.hpp"
#include "core/runtime.hpp"
#include "gateway/paths/attempt/send_step.hpp"

#include "gateway/log_target.hpp"

namespace vorn::gateway {

const PassPolicy responses_pass_policy{
    .own_snapshot = true,
    .workspace_rules = std::nullopt,
    .force_codex = true,
    .format = ClientFormat::Responses,
    .attempt_list = true,
    .cooldown_skip = CooldownSkip::AttemptKey,
    .cooldown_skip_log = {},
    .cooldown_on_auth = false,
    .note_all_cooling = true,
};

asio::awaitable<core::Result<ProxyAnswer>> proxy_codex_responses(ProxyRequest& request) {
    auto begun = co_await begin_passes(request, responses_pass_policy);
    if (!begun) co_return std::unexpected(std::move(begun.error()));
    const AttemptFunction attempt = responses_attempt(begun->body.text);
    co_return co_await run_passes(*begun, responses_pass_policy, attempt);
}

asio::awaitable<ProxyAnswer> handle_codex_responses(ProxyRequest request) {
    // A client that goes away ends the passes through the cancelled results they look at.
    co_await core::handle_cancellation_without_exceptions();
    auto answer = co_await proxy_codex_responses(request);
    if (answer) co_return std::move(*answer);
    if (co_await core::cancelled()) co_return ProxyAnswer{};  // the client went away: dropped
    core::log::warn(log_target, "codex responses 上游失败，改为会话内提示",
                    {{"request_id", request.request_id}, {"error", answer.error().chain()}});
    co_return notice_answer(
        notice_response(ClientFormat::Responses, request.requested_model, NoticeKind::UpstreamDown, request.stream));
}

}  // namespace vorn::gateway
