#pragma once
// Responses input items -> chat-completions messages, one item at a time.

#include <optional>
#include <string>
#include <string_view>

#include "core/json/value.hpp"

namespace vorn::adapters::responses_chat {

// The chat message for one input item, or nothing when the item carries no message
// (reasoning, item references, tool lists). The item is used up: its texts move into the
// message.
std::optional<core::json::Value> convert_input_item(core::json::Value item);

// The chat "content" for a message item's "content": an array of parts becomes the texts of
// its parts joined by line feeds; any other value is kept. The texts are taken, not copied.
core::json::Value message_content(core::json::Value content);
// The text of one content part: its string "text", or the part itself when it is a string.
std::optional<std::string> content_part_text(const core::json::Value& part);
// The first non-empty text of "text", "content", "output", "result".
std::optional<std::string> item_text(const core::json::Value& item);
// A non-empty string, or the concatenated string "text" members of an array's elements.
std::optional<std::string> value_text(const core::json::Value& v);
// A tool call's raw argument text: null gives "{}", a string itself (taken), else its JSON text.
std::string arguments_text(core::json::Value v);
// The arguments text of a `function_call` item: `top` (what its own "arguments" gave) when
// there is one, else the text of "/function/arguments" (the chat-completions nesting), else
// nothing (the caller picks the default).
std::optional<std::string> call_arguments_text(std::optional<std::string> top, const core::json::Value& item);
// A tool result's content: a string itself (taken), else its JSON text.
std::string tool_output_text(core::json::Value v);
// The last-resort text of an item: its JSON text (and a warning naming its type).
std::string unrecognized_item_text(const core::json::Value& item, std::string_view type);
core::json::Value system_message(std::string text);

}  // namespace vorn::adapters::responses_chat
