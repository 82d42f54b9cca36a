#pragma once
// The chat-completions message list of one model call of a turn, the transcript form of a
// message with its commands, and the answer text of one answer chunk.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/state/records.hpp"
#include "core/json/value.hpp"

namespace vorn::agent {

inline constexpr std::size_t message_budget = 48000;
inline constexpr std::size_t history_window = 24;
inline constexpr std::size_t history_output_chars = 800;
inline constexpr std::size_t turn_output_chars = 12000;

// The message's content, then for each step its note, the command in a bash fence, the exit
// line ("exit: timeout", "exit: N" or "exit: none") and the output cut to `output_limit`.
std::string render_steps(const MeMessage& message, std::size_t output_limit);

// The size of a chat message for the budget: the characters of a string content; for an array,
// the characters of its text parts plus each image URL's bytes, at most 4000 each.
std::size_t message_weight(const core::json::Value& message);

inline std::string pick_lang(bool chinese, std::string_view zh, std::string_view en) {
    return std::string(chinese ? zh : en);
}

// The system prompt, as much of the newest 24 history messages as fits the budget, then the
// turn's steps with the continue instruction and the nudges joined by "\n\n".
core::json::Array build_chat_messages(std::string_view system_prompt, const std::vector<MeMessage>& history,
                                      const std::vector<MeStep>& turn_steps, const std::vector<std::string>& nudges,
                                      bool chinese);

// The answer text a streamed chunk or whole answer carries (chat-completions or an Anthropic
// content_block_delta that is not thinking), or nothing.
std::optional<std::string> answer_delta_of(const core::json::Value& chunk);

}  // namespace vorn::agent
