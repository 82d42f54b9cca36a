#pragma once
// What a model's reply asks for: a command to run (the first shell block), an answer to show,
// or neither; and, after a command that writes, which paths it wrote and the read-only script
// that shows them.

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

// The files and folders the command writes, creates or moves into (redirection targets, the
// destination of cp / mv / install, tee's file, every path of touch / mkdir), each once, in
// order of first appearance.
std::vector<std::string> written_paths(std::string_view command);

// A bash script showing the first six paths (line count and first 40 lines of a file, the
// listing of anything else, "MISSING" for nothing there); nothing for no paths.
std::optional<std::string> verify_write_script(const std::vector<std::string>& paths);

}  // namespace vorn::agent
