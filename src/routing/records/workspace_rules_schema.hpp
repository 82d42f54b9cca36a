#pragma once
// How the workspace rules records are read and written (core/record). Included where they are
// encoded or decoded; code that only uses the records includes "routing/records/workspace_rules.hpp".

#include "core/record/record.hpp"
#include "routing/records/workspace_rules.hpp"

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
