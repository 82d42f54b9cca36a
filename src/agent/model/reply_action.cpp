#include "agent/model/reply_action.hpp"

#include <algorithm>

#include "agent/model/reply_phrases.hpp"
#include "agent/model/shell_block.hpp"
#include "core/text/text.hpp"
#include "core/text/utf8.hpp"

namespace vorn::agent {

namespace {

using core::text::trim;

std::string_view trim_bom(std::string_view s) {
    static constexpr std::string_view bom = "\xEF\xBB\xBF";
    while (s.starts_with(bom)) s.remove_prefix(bom.size());
    while (s.ends_with(bom)) s.remove_suffix(bom.size());
    return s;
}

std::string shell_quoted(std::string_view path) {
    std::string out;
    for (char c : path) {
        if (c == '\'') out += "'\\''";
        else out += c;
    }
    return out;
}

}  // namespace

ReplyAction classify_reply(std::string_view reply) {
    std::string kept;
    bool first = true;
    for (auto line : reply_lines(reply)) {
        if (is_safety_label_line(line)) continue;
        if (!first) kept += '\n';
        kept.append(line);
        first = false;
    }
    const std::string text(trim(kept));
    if (text.empty()) return UnusableReply{};
    if (is_only_safety_labels(reply)) return UnusableReply{};
    if (auto block = take_shell_block(text)) {
        std::string_view command = trim(trim_bom(trim(block->command)));
        if (command.empty() || core::text::scalar_count(command) > max_command_chars) return UnusableReply{};
        return CommandReply{clean_reply(trim(block->rest)), std::string(command)};
    }
    if (has_tool_call_markup(text) || is_only_safety_labels(reply) || has_unclosed_shell_block(text) ||
        announces_intent(text) || claims_completion(text) || pretends_or_offers(text))
        return UnusableReply{};
    return AnswerReply{clean_reply(text)};
}

std::optional<std::string> verify_write_script(const std::vector<std::string>& paths) {
    if (paths.empty()) return std::nullopt;
    std::string out;
    for (std::size_t i = 0; i < paths.size() && i < 6; ++i) {
        const std::string q = shell_quoted(paths[i]);
        if (i) out += '\n';
        out += "echo '=== " + q + " ==='; if [ -f '" + q + "' ]; then wc -l '" + q + "'; sed -n '1,40p' '" + q +
               "'; elif [ -e '" + q + "' ]; then ls -la '" + q + "'; else echo MISSING; fi";
    }
    return out;
}

}  // namespace vorn::agent
