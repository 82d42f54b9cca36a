#pragma once
// The user's global rules for AI coding clients: rules text, documentation habits, the
// injection template and the webhook notification.

#include <string>
#include <string_view>
#include <vector>

#include "core/record/record.hpp"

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

namespace vorn::core::record {

template <>
struct Schema<routing::DocHabit> {
    using T = routing::DocHabit;
    static constexpr std::string_view name = "DocHabit";
    static constexpr auto fields = std::tuple{field("enabled", &T::enabled).defaulted(),
                                              field("path", &T::path),
                                              field("note", &T::note).defaulted()};
};

template <>
struct Schema<routing::WorkspaceRules> {
    using T = routing::WorkspaceRules;
    static constexpr std::string_view name = "WorkspaceRules";
    static constexpr bool never(const bool&) { return true; }
    static constexpr bool never_text(const std::string&) { return true; }
    static constexpr auto fields = std::tuple{
        field("enabled", &T::enabled).defaulted(),
        field("rules_text", &T::rules_text).defaulted(),
        field("doc_habits", &T::doc_habits).defaulted(),
        field("docs_enabled", &T::docs_enabled).defaulted(),
        field("notify_enabled", &T::notify_enabled).alias("dingtalk_enabled").defaulted(),
        field("notify_webhook", &T::notify_webhook).alias("dingtalk_webhook").defaulted(),
        field("inject_template", &T::inject_template).defaulted(),
        field("map_doc_enabled", &T::map_doc_enabled).defaulted().skip_if(never),
        field("map_doc_path", &T::map_doc_path).defaulted().skip_if(never_text)};
};

}  // namespace vorn::core::record
