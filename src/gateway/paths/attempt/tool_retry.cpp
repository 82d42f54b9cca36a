/*
 * Decides what follows an answer that came back without a tool call, and reads an answer far
 * enough to see whether it has one. A plan is built from the candidate's settings and the
 * request's rules; a step is then chosen from that plan and the caller's count alone, so nothing
 * is kept between calls.
 */
#include "gateway/paths/attempt/tool_retry.hpp"
#include "gateway/paths/attempt/request_decision.hpp"

#include "gateway/log_target.hpp"

namespace vorn::gateway {

ToolRetryPlan tool_retry_plan(const routing::ProviderConfig& candidate, bool is_free_route, std::size_t position,
                              std::size_t attempts, const RequestDecision& decision) {
    return tool_call_retry_plan(is_free_route, position, attempts, candidate.tool_text_retry_enabled,
                                candidate.tool_text_retry_extra, decision.rules.tool_text_retry);
}

ToolRetryStep tool_retry_step(const ToolRetryPlan& plan, std::uint32_t try_index, std::string_view request_id,
                              const routing::ProviderConfig& candidate) {
    // The limit is tested before the switch, so a candidate's own tries are used up first. With a
    // limit of 2, try_index 1 asks again and 2 switches, or hands the text back when the plan has
    // no switch.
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

boost::asio::awaitable<core::http::ClientResult<PeekedAnswer>> peek_for_tool_call(BodyPtr body, bool event_stream) {
    if (event_stream) co_return co_await peek_stream_for_tool_call(std::move(body));
    co_return co_await read_json_answer_for_tool_call(std::move(body));
}

}  // namespace vorn::gateway
