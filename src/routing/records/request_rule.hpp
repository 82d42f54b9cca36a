#pragma once
// Request rules: a scope, an on/off flag and a list of rewrites applied to upstream requests.
// The same records are the file `request-rules.json` and what the pages send and receive.

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "core/record/declare.hpp"

namespace vorn::routing {

// Scopes, in rank order: a rule of a later scope is applied later and overrides.
struct DefaultScope {
    bool operator==(const DefaultScope&) const = default;
};
struct CodexScope {
    bool operator==(const CodexScope&) const = default;
};
struct AgentScope {
    std::string label;  // the client label a request must carry
    bool operator==(const AgentScope&) const = default;
};
struct GlobalScope {
    bool operator==(const GlobalScope&) const = default;
};
using RuleScope = std::variant<DefaultScope, CodexScope, AgentScope, GlobalScope>;

struct SetDefaultMaxTokens {
    std::uint32_t value = 0;
    bool operator==(const SetDefaultMaxTokens&) const = default;
};
struct SetHeader {
    std::string key;
    std::string value;
    bool operator==(const SetHeader&) const = default;
};
struct SetBodyField {
    std::string key;
    std::string value;
    bool operator==(const SetBodyField&) const = default;
};
struct ToolTextRetry {
    std::uint32_t extra = 0;
    bool operator==(const ToolTextRetry&) const = default;
};
using RuleAction = std::variant<SetDefaultMaxTokens, SetHeader, SetBodyField, ToolTextRetry>;

// Every key of a rule is required (nothing has a default).
struct RequestRule {
    std::string id;
    std::string name;
    RuleScope scope;
    bool enabled = false;
    std::vector<RuleAction> actions;

    bool operator==(const RequestRule&) const = default;
};

// The whole of `request-rules.json`; the writer always writes version 1.
struct RequestRulesFile {
    std::uint32_t version = 1;
    std::vector<RequestRule> rules;
};

}  // namespace vorn::routing

namespace vorn::core::record {

template <>
struct Tagged<routing::RuleScope> {
    static constexpr std::string_view name = "RuleScope";
    static constexpr std::string_view tag = "kind";
    static constexpr auto variants = std::array<std::string_view, 4>{"default", "codex", "agent", "global"};
};

template <>
struct Tagged<routing::RuleAction> {
    static constexpr std::string_view name = "RuleAction";
    static constexpr std::string_view tag = "type";
    static constexpr auto variants =
        std::array<std::string_view, 4>{"setDefaultMaxTokens", "setHeader", "setBodyField", "toolTextRetry"};
};

}  // namespace vorn::core::record
