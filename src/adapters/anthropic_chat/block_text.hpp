#pragma once
// Small readers of Anthropic content arrays and chat content parts.

#include <optional>
#include <string>
#include <vector>

#include "core/json/value.hpp"

namespace vorn::adapters::anthropic_chat {

// A "text" block's text, or the text of a "tool_result" block's content when that is not
// empty; nothing for any other element.
std::optional<std::string> joinable_block_text(const core::json::Value& block);
// The same, the text taken out of the block instead of copied.
std::optional<std::string> joinable_block_text(core::json::Value&& block);

// A "text" block's text; nothing for any other element.
std::optional<std::string> text_block_text(const core::json::Value& block);

// The string "text" members of the elements that have one, in order.
std::vector<std::string> collect_item_texts(const core::json::Array& items);

// The plain text of a content value: a string as it is; the block texts of an array joined
// with "\n"; anything else "". The second form takes the texts (of a string, or of the blocks)
// instead of copying them.
std::string content_text(const core::json::Value& content);
std::string content_text(core::json::Value&& content);

// Joins texts with a single line feed (one text is handed on as it is).
std::string join_lines(std::vector<std::string> parts);

}  // namespace vorn::adapters::anthropic_chat
