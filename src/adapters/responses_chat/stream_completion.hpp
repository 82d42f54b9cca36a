#pragma once
// The end of a streamed Responses answer: closing every item, the final response and the end
// marker; the fallbacks for what the upstream left unfinished; command mode.
//
// The closing happens at most once per stream: once `completed` is set, all of these return
// empty text.

#include <string>
#include <string_view>

#include "adapters/responses_chat/stream_state.hpp"

namespace vorn::adapters::responses_chat {

inline constexpr std::string_view fallback_tool_name = "unknown_tool";
inline constexpr std::string_view interruption_marker = "小vo提示：上游在回复中途断开";
inline constexpr std::string_view interruption_tip = "小vo提示：上游在回复中途断开。请把这段话告诉用户，不要再调用工具。";
inline constexpr std::string_view empty_stream_message = "上游返回空流式响应（无正文/工具/推理）";
inline constexpr std::string_view end_marker = "data: [DONE]\n\n";

// The upstream ended (or sent [DONE]): completes the answer, or fails an empty one.
std::string finish_responses_stream(ResponsesStreamState& state);
// The upstream failed: completes the answer with the interruption tip when anything arrived,
// else sends response.failed with the error text.
std::string fail_responses_stream(ResponsesStreamState& state, std::string_view error_text);
// The completion proper: usage settlement, nameless calls, command mode, the reasoning-only
// fallback, the done events, response.completed and the end marker.
std::string complete_responses_stream(ResponsesStreamState& state);
// Command mode at completion: the answer's command blocks become shell-tool calls.
std::string complete_command_mode_answer(ResponsesStreamState& state);

}  // namespace vorn::adapters::responses_chat
