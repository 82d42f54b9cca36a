#pragma once
// The user's global rules for AI coding clients: rules text, documentation habits, the
// injection template and the webhook notification.

#include <string>
#include <string_view>
#include <vector>

#include "core/record/declare.hpp"

namespace vorn::routing {

struct DocHabit {
    bool enabled = true;
    std::string path;
    std::string note;

    bool operator==(const DocHabit&) const = default;
};

// The member initialisers are the per-key defaults of a present table; the record used when
// the whole table is absent is `default_workspace_rules()`.
struct WorkspaceRules {
    bool enabled = false;
    std::string rules_text;
    std::vector<DocHabit> doc_habits;
    bool docs_enabled = true;
    bool notify_enabled = false;
    std::string notify_webhook;
    std::string inject_template;
    // Legacy single map document: read, folded into the habits, never written.
    bool map_doc_enabled = false;
    std::string map_doc_path;

    bool operator==(const WorkspaceRules&) const = default;
};

// The five built-in rules, each line ending in a line feed.
extern const std::string_view default_rules_text;
// The built-in text through which the enabled habits are injected ("{docs}" stands for them).
extern const std::string_view builtin_inject_template;

// "AGENTS.md" then "docs/MAP.md", both enabled, with empty notes.
std::vector<DocHabit> default_doc_habits();
WorkspaceRules default_workspace_rules();

// Folds the legacy map document into the habits, trims paths, notes, webhook and template,
// drops blank habits and puts an "AGENTS.md" habit first. Cannot fail.
void normalize_workspace_rules(WorkspaceRules& rules);

}  // namespace vorn::routing

