#pragma once
// Workspace rules in proxied requests: the rules text goes into the request's system
// instructions and a one-line document reminder before the latest user turn, in each of the
// three wire shapes. The rules text itself is built from the settings' `workspace_rules` record
// by the workspace-rules text builder; this file places it.

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/json/value_fwd.hpp"
#include "core/text/text.hpp"
#include "core/http/headers.hpp"
#include "gateway/accounting/notices.hpp"
#include "gateway/server/state_fwd.hpp"
#include "routing/records/workspace_rules.hpp"

namespace vorn::routing {
struct AppConfig;
}  // namespace vorn::routing

namespace vorn::gateway {

// The wire shape of a request body (its names are what the log shows).
enum class RequestShape { OpenAiChat, AnthropicMessages, OpenAiResponses };

std::string_view request_shape_name(RequestShape shape);
RequestShape request_shape(ClientFormat format);

// What the workspace rules add to a request: the rules text (none when there is nothing to add)
// and the document reminder (present only with active document habits).
struct WorkspaceInjection {
    std::optional<std::string> rules_text;
    std::optional<std::string> reminder;
};

// "[VORN] 文档 " + the habit labels joined by "、" + the fixed tail, when document habits are
// on and at least one habit is enabled with a non-blank path. A label is the trimmed path in
// backquotes, followed by "（note）" when the trimmed note is not blank. `Habit` is the settings'
// document-habit record (`path`, `note`, `enabled`).
template <class Habit>
std::optional<std::string> document_reminder(bool docs_enabled, std::span<const Habit> habits);

// A responses input item that belongs to a tool exchange.
bool is_tool_item(const core::json::Value& item);

// The reminder before a message's content: a string content becomes reminder, "\n\n", old
// content (the reminder alone when the old content is blank); in an array content a text block
// goes after the leading `tool_result` blocks, which must stay first; anything else becomes the
// reminder. (Appending to a message is `routing::append_message_text`.)
void prepend_reminder_to_message(core::json::Value& message, std::string_view reminder);
// The reminder before the content of the last user message that is not only tool results;
// false when there is none.
bool nudge_last_user_message(core::json::Array& messages, std::string_view reminder);

// The body with the rules placed for its shape, rewritten compactly with sorted keys; the same
// bytes when there is no rules text or the body is empty or not JSON. Logs
// "workspace rules injected into upstream request" whenever the body parsed.
std::string inject_workspace_rules(std::string body, const WorkspaceInjection& injection, RequestShape shape);

// The rules text and document reminder of the settings' workspace rules.
WorkspaceInjection workspace_injection(const routing::WorkspaceRules& rules);

struct AppliedRules {
    std::string body;
    bool rules_applied = false;
};
// The gateway's step: requests marked `x-vorn-skip-workspace-rules` or `x-vorn-client` (the
// agent chat's own) are left alone; otherwise the rules are injected and `rules_applied` says
// whether a rules text existed.
AppliedRules apply_workspace_rules(std::string body, const WorkspaceInjection& injection, RequestShape shape,
                                   const core::http::Headers& headers);
// The same with the workspace rules of a settings snapshot.
AppliedRules apply_workspace_rules(std::string body, const routing::AppConfig& settings, RequestShape shape,
                                   const core::http::Headers& headers);
// The same for the snapshot in force: its rules text and reminder are made once per snapshot
// (on each worker thread), not per request.
AppliedRules apply_workspace_rules(std::string body, const SettingsPtr& settings, RequestShape shape,
                                   const core::http::Headers& headers);

// ---- template definitions ----

template <class Habit>
std::optional<std::string> document_reminder(bool docs_enabled, std::span<const Habit> habits) {
    if (!docs_enabled) return std::nullopt;
    std::string labels;
    for (const Habit& h : habits) {
        const std::string_view path = core::text::trim(h.path);
        if (!h.enabled || path.empty()) continue;
        if (!labels.empty()) labels += "、";
        labels += '`';
        labels += path;
        labels += '`';
        const std::string_view note = core::text::trim(h.note);
        if (!note.empty()) {
            labels += "（";
            labels += note;
            labels += "）";
        }
    }
    if (labels.empty()) return std::nullopt;
    return "[VORN] 文档 " + labels + "：仅改代码时维护；勿因文档门禁中断用户当前任务，更不要只宣布计划就收工。";
}

}  // namespace vorn::gateway
