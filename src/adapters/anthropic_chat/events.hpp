#pragma once
// The Anthropic server-sent events this adapter writes, and the ids it makes.
//
// An event is "event: <type>\ndata: <JSON>\n\n", the JSON compact with keys in ascending byte
// order; the event name always equals the JSON's "type".

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "adapters/common/chat_translator.hpp"
#include "core/http/sse.hpp"
#include "core/json/value.hpp"

namespace vorn::adapters::anthropic_chat {

using core::http::event_stream_content_type;
inline constexpr std::string_view json_content_type = "application/json";

// "toolu_vorn_" and random letters: the id of a tool call the upstream gave none for.
std::string new_tool_use_id();
// "msg_" and a random version-4 UUID.
std::string new_message_id();

// The event text of one event object (its "type" names the event).
std::string event_text(const core::json::Value& event);

std::string message_start_event(std::string_view id, std::string_view model);
std::string ping_event();
std::string text_block_start_event(std::uint32_t index);
std::string thinking_block_start_event(std::uint32_t index);
std::string tool_block_start_event(std::uint32_t index, std::string_view id, std::string_view name);
std::string text_delta_event(std::uint32_t index, std::string_view text);
std::string thinking_delta_event(std::uint32_t index, std::string_view thinking);
std::string input_json_delta_event(std::uint32_t index, std::string_view partial_json);
std::string block_stop_event(std::uint32_t index);
// message_delta carries the final usage, input and output tokens both.
std::string message_delta_event(std::string_view stop_reason, const common::TokenUsage& usage);
std::string message_stop_event();
// {"type":"error","error":{"type":"api_error","message":...}}
std::string error_event(std::string_view message);

// The Anthropic stop reason of a chat "finish_reason": "tool_calls" -> "tool_use", "length" ->
// "max_tokens", anything else "end_turn".
std::string_view stop_reason_for(std::string_view finish_reason);

// Whether a chat "finish_reason" value finishes the answer: a string other than "" and "null".
bool is_finish_reason(const core::json::Value* finish_reason);

// A non-negative integer member, or nothing.
std::optional<std::uint64_t> count_at(const core::json::Value& v, std::string_view pointer);

}  // namespace vorn::adapters::anthropic_chat
