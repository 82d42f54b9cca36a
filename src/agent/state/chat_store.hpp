#pragma once
// The conversation of each place: its chat file under "me-chats" and the small operations that
// add messages and steps to the agent's state.
//
// None of these lock: callers hold the agent lock (agent/agent_lock.hpp) around every
// read-modify-write of the state and its files.

#include <filesystem>
#include <string_view>
#include <vector>

#include "agent/run/command_outcome.hpp"
#include "agent/state/records.hpp"
#include "core/result.hpp"
#include "core/time/clock.hpp"

namespace vorn::agent {

inline constexpr std::size_t max_chat_messages = 80;

// "me-chats/config.json" in mode "config" (exactly), else "me-chats/project-<name>.json" with
// the checked name, or "default" when the check rejects it.
std::filesystem::path chat_file_path(const std::filesystem::path& config_dir, std::string_view mode,
                                     std::string_view project);

// The chat of a place; a missing, unreadable or invalid file gives an empty chat.
MeChat load_chat(const std::filesystem::path& config_dir, std::string_view mode, std::string_view project);

// Writes the last 80 messages, where only the newest user message with images keeps them; the
// caller's chat is not changed.
core::Status save_chat(const std::filesystem::path& config_dir, std::string_view mode, std::string_view project,
                       const MeChat& chat);

// The chat as it is written: the last 80 messages, images only on the newest user message
// that has any.
MeChat chat_as_saved(const MeChat& chat);

// Appends a message with id "<ms>-<messages before it>" and `created_at` read from the clock.
void push_message(MeSession& state, std::string role, std::string content, std::vector<MeImage> images = {},
                  std::vector<MeStep> steps = {}, const core::time::Clock& clock = core::time::system_clock());

// Drops a pending command and notes it as an assistant message (the Chinese text when
// `chinese`); nothing happens when nothing is pending.
void drop_pending_with_note(MeSession& state, bool chinese, std::string_view zh_text, std::string_view en_text,
                            const core::time::Clock& clock = core::time::system_clock());

MeStep make_step(std::string command, std::string note, const CommandOutcome& outcome);

// True when the text is a readable chat file.
bool is_chat_file(std::string_view text);

}  // namespace vorn::agent
