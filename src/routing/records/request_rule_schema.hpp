#pragma once
// How the request rule records are read and written (core/record). Included where they are
// encoded or decoded; code that only uses the records includes "routing/records/request_rule.hpp".

#include "core/record/record.hpp"
#include "routing/records/request_rule.hpp"

namespace vorn::core::record {

template <>
struct Schema<routing::DefaultScope> {
    static constexpr std::string_view name = "RuleScope::Default";
    static constexpr bool variant = true;
    static constexpr std::tuple<> fields{};
};

template <>
struct Schema<routing::CodexScope> {
    static constexpr std::string_view name = "RuleScope::Codex";
    static constexpr bool variant = true;
    static constexpr std::tuple<> fields{};
};

template <>
struct Schema<routing::AgentScope> {
    static constexpr std::string_view name = "RuleScope::Agent";
    static constexpr bool variant = true;
    static constexpr auto fields = std::tuple{field("label", &routing::AgentScope::label)};
};

template <>
struct Schema<routing::GlobalScope> {
    static constexpr std::string_view name = "RuleScope::Global";
    static constexpr bool variant = true;
    static constexpr std::tuple<> fields{};
};

template <>
struct Schema<routing::SetDefaultMaxTokens> {
    static constexpr std::string_view name = "RuleAction::SetDefaultMaxTokens";
    static constexpr bool variant = true;
    static constexpr auto fields = std::tuple{field("value", &routing::SetDefaultMaxTokens::value)};
};

template <>
struct Schema<routing::SetHeader> {
    static constexpr std::string_view name = "RuleAction::SetHeader";
    static constexpr bool variant = true;
    static constexpr auto fields =
        std::tuple{field("key", &routing::SetHeader::key), field("value", &routing::SetHeader::value)};
};

template <>
struct Schema<routing::SetBodyField> {
    static constexpr std::string_view name = "RuleAction::SetBodyField";
    static constexpr bool variant = true;
    static constexpr auto fields =
        std::tuple{field("key", &routing::SetBodyField::key), field("value", &routing::SetBodyField::value)};
};

template <>
struct Schema<routing::ToolTextRetry> {
    static constexpr std::string_view name = "RuleAction::ToolTextRetry";
    static constexpr bool variant = true;
    static constexpr auto fields = std::tuple{field("extra", &routing::ToolTextRetry::extra)};
};

template <>
struct Schema<routing::RequestRule> {
    using T = routing::RequestRule;
    static constexpr std::string_view name = "RequestRule";
    static constexpr auto fields = std::tuple{field("id", &T::id), field("name", &T::name),
                                              field("scope", &T::scope), field("enabled", &T::enabled),
                                              field("actions", &T::actions)};
};

template <>
struct Schema<routing::RequestRulesFile> {
    using T = routing::RequestRulesFile;
    static constexpr std::string_view name = "RequestRulesFile";
    static constexpr auto fields =
        std::tuple{field("version", &T::version).defaulted(), field("rules", &T::rules).defaulted()};
};

}  // namespace vorn::core::record
