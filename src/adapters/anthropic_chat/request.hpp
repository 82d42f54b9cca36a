#pragma once
// Anthropic messages request -> chat-completions request.
//
// Tolerant once the body parses: a missing or mistyped field is defaulted or left out. The
// result is written compactly with object keys in ascending byte order.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/json/value.hpp"
#include "core/result.hpp"

namespace vorn::adapters::anthropic_chat {

// The chat-completions body for `model` (the route's upstream model id). `default_max_tokens`
// fills "max_tokens" when the client gave none. Fails with "Anthropic 请求体不是合法 JSON"
// (the parser's error as its cause) when the body is not JSON.
core::Result<std::string> anthropic_request_to_chat(std::string_view body, std::string_view model,
                                                    std::optional<std::uint32_t> default_max_tokens);

// The same from an already parsed body, as a JSON value. The request is used up: its texts move
// into the result rather than being copied.
core::json::Value anthropic_request_value_to_chat(core::json::Value request, std::string_view model,
                                                  std::optional<std::uint32_t> default_max_tokens);

// Appends the chat messages of one turn whose content is an array of blocks (their texts and
// image data moved into the messages). Tool results of a user turn come first (right after the
// assistant turn that called the tools), then the turn's text and images as one user message.
void convert_content_blocks(std::string_view role, core::json::Array blocks, core::json::Array& out);

// One "tools" entry as a chat function tool; nothing for an entry without a string "name".
std::optional<core::json::Value> convert_anthropic_tool(const core::json::Value& tool);
// The chat tools of an Anthropic "tools" array, in order, leaving out entries without a name.
core::json::Array convert_tool_list(const core::json::Array& tools);

// An Anthropic "tool_choice" as the chat-completions "tool_choice".
core::json::Value convert_tool_choice(const core::json::Value& choice);

}  // namespace vorn::adapters::anthropic_chat
