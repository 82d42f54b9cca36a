#pragma once
// Small rules of the agent chat: the reply text of a whole chat-completions answer, the shell
// that runs commands, the authorisation mode read from a loose word, the "ran" event of a
// finished command and the shown form of an exit code.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "agent/state/records.hpp"
#include "core/json/value.hpp"

namespace vorn::agent {

// The first non-empty text, trimmed and without reasoning, of "/choices/0/message/content",
// "/choices/0/text" (a string only), "/choices/0/message/reasoning" and
// "/choices/0/message/reasoning_content".
std::optional<std::string> extract_reply_text(const core::json::Value& body);

// "bash" on the search path (the PATH text given, or the environment's).
std::optional<std::filesystem::path> find_bash();
std::optional<std::filesystem::path> find_bash(std::string_view path_env);

// No word: ask. "1", "on", "yes", "true", "auto", "full", "complete": auto; "yolo", "bypass",
// "trusted": trusted; anything else: ask (trimmed, ASCII case ignored).
AuthMode parse_auth_mode(std::optional<std::string_view> word);

// The "ran" event of a step: its note as text, command, output, exit code and timed-out flag.
StepEvent ran_step_event(const MeStep& step);

// The code in decimal, or "?" for none.
std::string exit_code_text(std::optional<std::int32_t> code);

}  // namespace vorn::agent
