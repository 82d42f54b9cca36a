#pragma once
// Finding the shell block of a model's reply: the first fenced block tagged bash, sh, shell,
// zsh, pwsh, powershell or cmd (any ASCII case).

#include <optional>
#include <string>
#include <string_view>

namespace vorn::agent {

struct ShellBlock {
    std::string rest;     // the reply without the block
    std::string command;  // the block's body up to the closing fence (its last line feed included)
};

// The first closed shell block, or nothing.
std::optional<ShellBlock> take_shell_block(std::string_view reply);
// True when the reply opens a shell block that it never closes.
bool has_unclosed_shell_block(std::string_view reply);
// True when the reply holds a closed shell block.
inline bool has_shell_block(std::string_view reply) { return take_shell_block(reply).has_value(); }

}  // namespace vorn::agent
