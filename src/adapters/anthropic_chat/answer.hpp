#pragma once
// Whole chat-completions answer -> Anthropic message (or its event sequence).

#include <string>
#include <string_view>
#include <vector>

#include "adapters/common/chat_translator.hpp"
#include "core/json/value.hpp"
#include "core/result.hpp"

namespace vorn::adapters::anthropic_chat {

// The Anthropic message of a chat answer: thinking, text and tool_use blocks (never none),
// stop reason and usage ("/usage/prompt_tokens" and "/usage/completion_tokens"). Fails with
// "OpenAI 响应体不是合法 JSON" (the parser's error as its cause) when the body is not JSON.
core::Result<core::json::Value> chat_completion_to_anthropic(std::string_view body);
core::json::Value chat_completion_value_to_anthropic(const core::json::Value& body);

// The usage of an Anthropic message ("/usage/input_tokens", "/usage/output_tokens").
common::TokenUsage message_usage(const core::json::Value& message);

// The answer for the client: an upstream error report in place of a message when the body is
// one; else the message with `model` (the name the client asked for) as its model, written as
// JSON ("application/json"), with its usage for the caller to record.
core::Result<common::AnswerOutcome> anthropic_answer_response(std::string_view body, std::string_view model);

// The same answer as the event sequence of a streamed message, for a client that asked for a
// stream when the upstream answered with JSON.
core::Result<common::AnswerOutcome> anthropic_answer_events(std::string_view body, std::string_view model);

// The events of a finished message: message_start, ping, each block's start, one delta and
// stop, message_delta with the stop reason and usage, message_stop.
std::vector<std::string> message_events(const core::json::Value& message);

}  // namespace vorn::adapters::anthropic_chat
