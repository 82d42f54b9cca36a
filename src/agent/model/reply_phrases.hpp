#pragma once
// Phrase tests on a model's reply and on the user's messages: tool-call markup, announced but
// undone actions, claimed completion, safety labels, pretending or offering instead of
// answering; the cleaning of a reply before it is shown; the language counts; the stop reply;
// the path words of a command; and the reading of the user's answer to a held command.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/state/records.hpp"

namespace vorn::agent {

bool has_tool_call_markup(std::string_view reply);
bool announces_intent(std::string_view reply);
bool claims_completion(std::string_view reply);

bool is_safety_label_line(std::string_view line);
bool is_only_safety_labels(std::string_view reply);
bool pretends_or_offers(std::string_view reply);

// The reply without reasoning, command-output lines, safety labels and completion claims.
std::string clean_reply(std::string_view reply);

struct ScriptCounts {
    std::size_t cjk = 0;
    std::size_t latin = 0;
};
ScriptCounts count_cjk_and_latin(std::string_view text);
// True when the newest user message is Chinese (or there is none, or it is blank).
bool user_writes_chinese(const std::vector<MeMessage>& messages);

// "好，我先停下。" / "All right, I'll stop.", after the cleaned partial reply when there is one.
std::string stop_reply(bool chinese, std::optional<std::string_view> partial);

// The words of a command that look like paths (the first word, options, assignments and
// everything from a here-document marker on left out).
std::vector<std::string> command_path_args(std::string_view command);

enum class ConfirmKind { Approve, Decline, Other };
struct ConfirmReply {
    ConfirmKind kind = ConfirmKind::Other;
    std::string text;  // the message trimmed (for Other)
    bool operator==(const ConfirmReply&) const = default;
};
ConfirmReply classify_confirmation(std::string_view message);

// The words of a text between Unicode white space.
std::vector<std::string_view> unicode_words(std::string_view text);

// Lines at line feeds, a carriage return before each line feed removed.
std::vector<std::string_view> reply_lines(std::string_view text);

}  // namespace vorn::agent
