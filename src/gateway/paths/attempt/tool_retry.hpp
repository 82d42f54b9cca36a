#pragma once
// The steps of the tool-call retry rule: the plan of a candidate and the step after an answer
// without a tool call.

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/http/client.hpp"
#include "gateway/accounting/body.hpp"
#include "gateway/accounting/tool_check.hpp"
#include "routing/records/provider.hpp"

namespace vorn::gateway {

struct RequestDecision;  // gateway/paths/request_decision.hpp

// The plan of a candidate (`tool_call_retry_plan`) with the request's rules.
ToolRetryPlan tool_retry_plan(const routing::ProviderConfig& candidate, bool is_free_route, std::size_t position,
                              std::size_t attempts, const RequestDecision& decision);

enum class ToolRetryStep { AskAgain, Switch, HandBack };
// The step after an answer without a tool call; `try_index` counts such answers of this
// candidate, this one included. Logs the step's warning ("当前模型未返回工具调用，再要一次",
// "当前模型多次未返回工具调用，换下一条" or "多次未返回工具调用，交回文本") with the request id,
// provider, model and `try_index`.
ToolRetryStep tool_retry_step(const ToolRetryPlan& plan, std::uint32_t try_index, std::string_view request_id,
                              const routing::ProviderConfig& candidate);

// The answer read up to its first tool call (an event stream) or whole (a JSON answer) before
// anything is committed.
boost::asio::awaitable<core::http::ClientResult<PeekedAnswer>> peek_for_tool_call(BodyPtr body, bool event_stream);

}  // namespace vorn::gateway
