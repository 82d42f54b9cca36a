// Which way upstream a candidate of the Responses path takes first.

#include "adapters/common/command_mode.hpp"
#include "gateway/log_target.hpp"
#include "gateway/paths/responses/responses_native.hpp"
#include "gateway/paths/responses/responses_path.hpp"

namespace vorn::gateway {

AttemptFunction responses_attempt(std::string_view request_body) {
    const bool request_has_tools = adapters::common::request_has_tools(request_body);
    return [request_has_tools](PassContext& r, const PassAttempt& a,
                               AttemptWay way) -> asio::awaitable<core::Result<AttemptOutcome>> {
        if (way == AttemptWay::Adapter) return chat_adapter_attempt(r, a);
        const routing::ProviderConfig& candidate = a.candidate;
        const bool try_native =
            (is_volcengine_coding_endpoint(candidate.base_url) || is_ark_code_model(candidate.model_name)) &&
            !request_has_tools;
        core::log::info(log_target, "codex responses routing",
                        {{"request_id", r.request_id()},
                         {"provider", candidate.name},
                         {"base_url", candidate.base_url},
                         {"model", candidate.model_name},
                         {"try_native_responses", try_native},
                         {"request_has_tools", request_has_tools},
                         {"attempt", a.index}});
        if (try_native) return native_responses_attempt(r, a);
        return ready_outcome(FallBackToAdapter{});
    };
}

}  // namespace vorn::gateway
