#pragma once
// The two text tests on a user's message that shape the persona: a persona instruction worth
// keeping as a memory note, and a question about the agent's gender.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/time/clock.hpp"

namespace vorn::agent {

// The trimmed message when it has 4..200 characters and holds a persona phrase (as written
// or in an ASCII-lower-cased copy); nothing otherwise.
std::optional<std::string> detect_persona_instruction(std::string_view message);

// True when the message (as written, or ASCII-lower-cased for the English phrases) asks
// about the agent's gender.
bool is_gender_question(std::string_view message);

// The persona's self-introduction, stored as a memory note in Chinese whatever the language.
inline constexpr std::string_view persona_intro_zh =
    "波米我是住在你家的智能体哦，不分男女的，希望我能成为你喜欢的样子，你也可以定义我的性格。";
inline constexpr std::string_view persona_intro_en =
    "I'm Pomi, the agent living in your home — no gender. I hope to become what you like; you can also shape my "
    "personality.";

// Updates the memory after a user message: a persona instruction becomes a note; a gender
// question records the stance once (the Chinese introduction as a note) or refreshes the
// update time. The memory is saved only when one of them applied (a save error is ignored).
// The answer is the introduction in the user's language for a gender question of at most 40
// characters; nothing otherwise.
std::optional<std::string> persona_reply(const std::filesystem::path& config_dir, std::string_view message,
                                         bool chinese, const core::time::Clock& clock = core::time::system_clock());

}  // namespace vorn::agent
