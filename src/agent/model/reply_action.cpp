#include "agent/model/reply_action.hpp"

#include <algorithm>

#include "agent/model/reply_phrases.hpp"
#include "agent/run/screen.hpp"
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

void add_path(std::vector<std::string>& paths, std::string_view p) {
    if (p.empty() || p.front() == '-') return;
    if (std::find(paths.begin(), paths.end(), p) != paths.end()) return;
    paths.emplace_back(p);
}

bool ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::string_view strip_quotes(std::string_view s) {
    while (!s.empty() && (s.front() == '\'' || s.front() == '"')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == '\'' || s.back() == '"')) s.remove_suffix(1);
    return s;
}

void redirection_targets(std::string_view text, std::vector<std::string>& paths) {
    enum class Q { None, Single, Double } q = Q::None;
    std::size_t i = 0;
    while (i < text.size()) {
        char c = text[i];
        if (q == Q::Single) {
            if (c == '\'') q = Q::None;
            ++i;
            continue;
        }
        if (q == Q::Double) {
            if (c == '\\') i += 2;
            else {
                if (c == '"') q = Q::None;
                ++i;
            }
            continue;
        }
        if (c == '\'') { q = Q::Single; ++i; continue; }
        if (c == '"') { q = Q::Double; ++i; continue; }
        if (c != '>') { ++i; continue; }
        ++i;
        if (i < text.size() && text[i] == '>') ++i;
        while (i < text.size() && ascii_space(text[i])) ++i;
        if (i >= text.size()) return;
        if (text[i] == '&' || text[i] == '(') continue;
        std::size_t start = i;
        while (i < text.size() && !ascii_space(text[i]) && std::string_view("&;<>|").find(text[i]) == std::string_view::npos)
            ++i;
        add_path(paths, strip_quotes(text.substr(start, i - start)));
    }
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

std::vector<std::string> written_paths(std::string_view command) {
    std::vector<std::string> paths;
    const std::string text = strip_shell_comments(command);
    redirection_targets(text, paths);
    for (const auto& segment : split_command_segments(text)) {
        auto name = segment_program_name(segment);
        if (!name) continue;
        std::string program = core::text::ascii_lower(*name);
        auto args = command_path_args(segment);
        if (program == "cp" || program == "mv" || program == "install") {
            if (!args.empty()) add_path(paths, args.back());
        } else if (program == "tee") {
            for (const auto& a : args) {
                if (a.front() != '-') {
                    add_path(paths, a);
                    break;
                }
            }
        } else if (program == "touch" || program == "mkdir") {
            for (const auto& a : args) add_path(paths, a);
        }
    }
    return paths;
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
