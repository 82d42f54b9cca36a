#pragma once
// Reasoning that models put into their visible text (tag blocks, "thinking:" sections) and the
// reasoning fields of a chat-completions chunk.

#include <optional>
#include <string>
#include <string_view>

#include "core/json/value.hpp"

namespace vorn::agent {

// The answer without its reasoning: tag blocks (<think>, <thinking>, <reasoning>,
// <redacted_reasoning>), think blocks in any case, and thinking sections under their headings.
std::string strip_reasoning(std::string_view text);

// The reasoning text one chunk (or whole answer) carries, when not empty.
std::optional<std::string> reasoning_delta(const core::json::Value& chunk);

// The text a JSON value yields: a string itself; an array's parts joined (a string part
// itself, an object part its string "text"); anything else nothing (empty).
std::string json_text(const core::json::Value* value);

}  // namespace vorn::agent
