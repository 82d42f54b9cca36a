#include "agent/model/shell_block.hpp"

#include <array>

#include "core/text/text.hpp"

namespace vorn::agent {

namespace {

constexpr std::array<std::string_view, 7> openers{"```bash", "```sh",   "```shell", "```zsh",
                                                  "```pwsh", "```powershell", "```cmd"};

struct Opening {
    std::size_t at;         // where the opener starts
    std::size_t body;       // where the body starts
};

std::optional<Opening> find_opening(std::string_view reply) {
    const std::string lowered = core::text::ascii_lower(reply);
    std::size_t best = std::string::npos;
    std::size_t best_len = 0;
    for (auto opener : openers) {
        std::size_t at = lowered.find(opener);
        if (at < best) {
            best = at;
            best_len = opener.size();
        }
    }
    if (best == std::string::npos) return std::nullopt;
    std::size_t after = best + best_len;
    std::size_t line_feed = reply.find('\n', after);
    return Opening{best, line_feed == std::string_view::npos ? after : line_feed + 1};
}

}  // namespace

std::optional<ShellBlock> take_shell_block(std::string_view reply) {
    auto open = find_opening(reply);
    if (!open) return std::nullopt;
    std::size_t close = reply.find("```", open->body);
    if (close == std::string_view::npos) return std::nullopt;
    ShellBlock block;
    block.command = std::string(reply.substr(open->body, close - open->body));
    block.rest = std::string(reply.substr(0, open->at)) + std::string(reply.substr(close + 3));
    return block;
}

bool has_unclosed_shell_block(std::string_view reply) {
    auto open = find_opening(reply);
    return open && reply.find("```", open->body) == std::string_view::npos;
}

}  // namespace vorn::agent
