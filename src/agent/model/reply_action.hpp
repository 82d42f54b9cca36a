#pragma once
// What a model's reply asks for: a command to run (the first shell block), an answer to show,
// or neither; and, after a command that writes, the read-only script that shows the paths it
// wrote (which paths those are, the command screen reads: write_check.hpp).

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace vorn::agent {

inline constexpr std::size_t max_command_chars = 16000;

struct UnusableReply {
    bool operator==(const UnusableReply&) const = default;
};
struct AnswerReply {
    std::string text;
    bool operator==(const AnswerReply&) const = default;
};
struct CommandReply {
    std::string prose;
    std::string command;
    bool operator==(const CommandReply&) const = default;
};
using ReplyAction = std::variant<UnusableReply, AnswerReply, CommandReply>;

ReplyAction classify_reply(std::string_view reply);

// A bash script showing the first six paths (line count and first 40 lines of a file, the
// listing of anything else, "MISSING" for nothing there); nothing for no paths.
std::optional<std::string> verify_write_script(const std::vector<std::string>& paths);

}  // namespace vorn::agent
