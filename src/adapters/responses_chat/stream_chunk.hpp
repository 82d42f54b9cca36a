#pragma once
// One upstream chat-completions stream payload -> the Responses events it adds.

#include <optional>
#include <string>
#include <string_view>

#include "adapters/responses_chat/stream_state.hpp"
#include "core/json/value.hpp"

namespace vorn::adapters::responses_chat {

// The events for one payload (the text after "data:"); "[DONE]" completes the answer, an
// error chunk ends it. Nothing is produced once the answer is complete.
std::string convert_chat_chunk(ResponsesStreamState& state, std::string_view payload);

// The first choice's reasoning piece (delta.reasoning_content, else delta.reasoning).
std::optional<std::string> chunk_reasoning_delta(const core::json::Value& chunk);
// The first choice's text piece (delta.content, delta.text, the choice's text, message.content).
std::optional<std::string> chunk_text_delta(const core::json::Value& chunk);

}  // namespace vorn::adapters::responses_chat
