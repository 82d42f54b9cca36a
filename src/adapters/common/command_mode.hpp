#pragma once
// Command mode: serving a client that works through a shell tool with a model that refuses
// tools. The request loses its tools and gains a convention prompt asking the model to write
// each shell command as a marked JSON block; the answer's blocks (or, failing them, shell
// fenced code blocks) come back to the client as function calls of its own shell tool.
//
// All operations are pure: they keep no state and may run on any thread.

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/value.hpp"
#include "core/result.hpp"

namespace vorn::adapters::common {

inline constexpr std::string_view command_open_marker = "[[VORN_CMD]]";
inline constexpr std::string_view command_close_marker = "[[/VORN_CMD]]";
inline constexpr std::string_view command_mode_notice =
    "当前模型不支持函数调用，已切换命令模式 / Function calling unsupported; switched to command mode.";
inline constexpr std::string_view default_shell_tool = "shell_command";

// One command found in the model's text.
struct CommandCall {
    std::string name;
    std::string arguments;  // the JSON text of the call's arguments
    bool operator==(const CommandCall&) const = default;
};

// True when the body is a JSON object whose "tools" is a non-empty array.
bool request_has_tools(std::string_view body);

// True when an upstream error text says that the model does not take tools.
bool error_says_tools_unsupported(std::string_view text);

// The client's shell tool: the first of shell_command, exec_command, shell, exec, local_shell
// in either set; else a declared name, then a custom name, whose ASCII-lowered form holds
// "shell" or "exec" (the first in the set's order); else "shell_command".
std::string pick_shell_tool(const std::set<std::string>& declared, const std::set<std::string>& custom);

// The chat body without "tools" and "tool_choice", with the convention prompt as (or joined
// to) the leading system message. An empty body stands for {}; a body that is not an object
// comes back unchanged; a body that does not parse is an error.
core::Result<std::string> downgrade_to_command_mode(std::string_view body, std::string_view shell_tool);

// The convention prompt for a shell tool name (seven lines, no final line break).
std::string command_mode_prompt(std::string_view shell_tool);

// The calls of the marked blocks of a text, in order.
std::vector<CommandCall> parse_command_blocks(std::string_view text);
// The calls of the sh/zsh/bash/shell fenced code blocks of a text, in order.
std::vector<CommandCall> parse_shell_fences(std::string_view text);
// The text without its marked blocks and shell fenced blocks.
std::string strip_command_markup(std::string_view text);

// One `function_call` item per command, numbered from `first`: call id "<prefix>_cmd_<n>",
// item id "fc_" and the call id, the command's tool name or `default_tool` when it has none,
// its arguments text as it is, status "completed"; keys in ascending order.
std::vector<core::json::Value> command_mode_calls(const std::vector<CommandCall>& calls, std::string_view default_tool,
                                                 std::string_view prefix, std::size_t first);

struct CommandModeAnswer {
    std::string text;                      // the visible text, headed by the notice
    std::vector<core::json::Value> items;  // one function_call item per command
};

// Turns a model's answer into the visible text and the function-call items of its commands.
// Call ids are `<prefix>_cmd_<n>`, item ids "fc_" and the call id.
CommandModeAnswer convert_command_mode_answer(std::string_view text, std::string_view call_id_prefix,
                                              std::string_view shell_tool);

}  // namespace vorn::adapters::common
