#pragma once
// The workspace-rules text injected into coding clients' requests, and the small edits of chat
// messages the injection makes.

#include <optional>
#include <string>
#include <string_view>

#include "core/json/value.hpp"
#include "routing/records/workspace_rules.hpp"

namespace vorn::routing {

// "[VORN 全局规则]" with the rules text, and the documentation habits in the template; none
// when neither part is present.
std::optional<std::string> workspace_inject_text(const WorkspaceRules& rules);

// Adds text after (append) or before (prepend) a message's content: a text content gets two
// line breaks between, an array content gets a text block, anything else becomes the text.
void append_message_text(core::json::Value& message, std::string_view text);
void prepend_message_text(core::json::Value& message, std::string_view text);

// Prepends the text to the last user message that is not made only of tool results.
bool prepend_to_last_user_message(core::json::Array& messages, std::string_view text);

// An assistant message that carries tool calls and no real content.
bool is_tool_call_only(const core::json::Value& message);

}  // namespace vorn::routing
