#pragma once
// Repair of the tool history of a chat-completions messages list before it goes upstream:
// strict upstreams refuse tool-call arguments that are not a JSON object text, one assistant
// turn split over several tool-call messages, and tool calls that cannot be read.

#include <cstddef>
#include <string>
#include <string_view>

#include "core/json/value.hpp"

namespace vorn::adapters::common {

// The compact text (keys in byte order) of a JSON object for a tool call's argument text:
// blank gives "{}", an object is rewritten compactly, any other JSON value v gives
// {"input":v}, and a text that does not parse gives {"input":"<trimmed text>"}.
std::string canonicalize_tool_arguments(std::string_view text);

// An assistant message whose only payload is a non-empty "tool_calls" array (its "content"
// is missing, null, blank or an empty array).
bool is_pure_tool_call_message(const core::json::Value& message);

// Canonicalizes every tool call's arguments, merges runs of pure tool-call messages into one,
// and turns tool calls whose arguments still are not an object into assistant text. Changes
// the list in place; returns the number of demoted calls. Logs each kind of repair it made.
std::size_t repair_chat_tool_history(core::json::Array& messages);

}  // namespace vorn::adapters::common
