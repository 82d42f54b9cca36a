#pragma once
// The two text tests on a user's message that shape the persona: a persona instruction worth
// keeping as a memory note, and a question about the agent's gender.

#include <optional>
#include <string>
#include <string_view>

namespace vorn::agent {

// The trimmed message when it has 4..200 characters and holds a persona phrase (as written
// or in an ASCII-lower-cased copy); nothing otherwise.
std::optional<std::string> detect_persona_instruction(std::string_view message);

// True when the message (as written, or ASCII-lower-cased for the English phrases) asks
// about the agent's gender.
bool is_gender_question(std::string_view message);

}  // namespace vorn::agent
