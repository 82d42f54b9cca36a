#include "routing/strategy/rule_resolution.hpp"

#include <algorithm>

#include "core/text/text.hpp"

namespace vorn::routing {

namespace {

template <class... Fs>
struct Overloaded : Fs... {
    using Fs::operator()...;
};
template <class... Fs>
Overloaded(Fs...) -> Overloaded<Fs...>;

void set_pair(std::vector<std::pair<std::string, std::string>>& list, std::string key, const std::string& value) {
    for (auto& [k, v] : list) {
        if (k == key) {
            v = value;
            return;
        }
    }
    list.emplace_back(std::move(key), value);
}

}  // namespace

int scope_rank(const RuleScope& scope) { return static_cast<int>(scope.index()); }

bool scope_applies(const RuleScope& scope, const RequestRuleContext& context) {
    return std::visit(Overloaded{[](const DefaultScope&) { return true; },
                                 [&](const CodexScope&) { return context.codex; },
                                 [&](const AgentScope& a) {
                                     auto label = core::text::trim(context.client_label);
                                     return !label.empty() && core::text::ascii_iequals(label, core::text::trim(a.label));
                                 },
                                 [](const GlobalScope&) { return true; }},
                      scope);
}

bool is_rule_header_name(std::string_view name) {
    if (name.empty()) return false;
    return std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    });
}

bool header_value_breaks_line(std::string_view value) {
    return value.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

EffectiveRequestRules resolve_request_rules(const std::vector<RequestRule>& rules, const RequestRuleContext& context) {
    EffectiveRequestRules out;

    std::vector<const RequestRule*> matching;
    for (const auto& rule : rules)
        if (rule.enabled && scope_applies(rule.scope, context)) matching.push_back(&rule);
    std::stable_sort(matching.begin(), matching.end(), [](const RequestRule* a, const RequestRule* b) {
        return scope_rank(a->scope) < scope_rank(b->scope);
    });

    for (const RequestRule* rule : matching) {
        for (const auto& action : rule->actions) {
            std::visit(Overloaded{[&](const SetDefaultMaxTokens& a) { out.default_max_tokens = a.value; },
                                  [&](const ToolTextRetry& a) { out.tool_text_retry = a.extra; },
                                  [&](const SetHeader& a) {
                                      std::string name(core::text::trim(a.key));
                                      if (!is_rule_header_name(name) || header_value_breaks_line(a.value)) {
                                          out.refused_headers.push_back(std::move(name));
                                          return;
                                      }
                                      set_pair(out.headers, std::move(name), a.value);
                                  },
                                  [&](const SetBodyField& a) {
                                      set_pair(out.body_fields, std::string(core::text::trim(a.key)), a.value);
                                  }},
                       action);
        }
    }

    bool any = false;
    bool any_enabled = false;
    for (const auto& rule : rules) {
        if (!std::holds_alternative<CodexScope>(rule.scope)) continue;
        bool sets_max = std::any_of(rule.actions.begin(), rule.actions.end(), [](const RuleAction& a) {
            return std::holds_alternative<SetDefaultMaxTokens>(a);
        });
        if (!sets_max) continue;
        any = true;
        any_enabled = any_enabled || rule.enabled;
    }
    out.codex_max_tokens_switched_off = any && !any_enabled;
    return out;
}

}  // namespace vorn::routing
