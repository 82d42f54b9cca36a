#pragma once
// Responses tools -> chat-completions function tools, with flat upstream names that are
// unique within the request and mapped back exactly on the answer side.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "adapters/responses_chat/request_context.hpp"
#include "core/json/value.hpp"

namespace vorn::adapters::responses_chat {

// The state of one request's tool conversion.
struct ToolConversion {
    explicit ToolConversion(ResponsesRequestContext& c) : ctx(c) {}
    core::json::Array tools;                 // converted tools, in conversion order
    std::map<std::string, std::string> used;  // upstream names given so far -> their client names
    ResponsesRequestContext& ctx;
};

// Appends zero or one chat tool for `tool` (or, for a namespace, the tools of its members).
void convert_responses_tool(const core::json::Value& tool, std::optional<std::string_view> ns, ToolConversion& conv);

// Converts the tool lists of every "tool_search_output" / "additional_tools" object anywhere
// in `input`; true when it met at least one such list.
bool collect_history_tools(const core::json::Value& input, ToolConversion& conv);

// The upstream name for a client tool name: "<ns>__<name>" inside a namespace, numbered
// "__2", "__3", ... while that name is already taken by another client tool. `collided` lists
// the names that were taken (the conversion warns about them when it appends the tool).
struct FlatName {
    std::string name;
    std::vector<std::string> collided;
};
FlatName flatten_tool_name(std::string_view client_name, std::optional<std::string_view> ns,
                           const ToolConversion& conv);

// The upstream name to use for a client tool name (history rewrite, tool_choice).
std::string upstream_name_for(std::string_view client_name, const ResponsesRequestContext& ctx);

// A function tool (flat Responses shape or nested chat shape) as a chat tool.
std::optional<core::json::Value> function_tool_to_chat(const core::json::Value& tool);
// A custom tool as a chat tool taking its free text in the one string parameter "input";
// also gives the client name.
std::optional<std::pair<std::string, core::json::Value>> custom_tool_to_function(const core::json::Value& tool);

// The first of two keys (a key holding "/" is a JSON pointer) whose value is a string that is
// not blank; the trimmed text.
std::optional<std::string> first_nonblank_string(const core::json::Value& v, std::string_view first,
                                                 std::string_view second);

}  // namespace vorn::adapters::responses_chat
