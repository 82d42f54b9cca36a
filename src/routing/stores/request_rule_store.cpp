#include "routing/stores/request_rule_store.hpp"

#include <algorithm>
#include <string>

#include "core/lists/remove.hpp"
#include "core/text/text.hpp"
#include "routing/stores/store_file.hpp"
#include "routing/strategy/rule_resolution.hpp"
#include "routing/records/request_rule_schema.hpp"

namespace vorn::routing {

namespace {

using core::text::trim;

core::Status refuse(std::string message) { return core::fail(std::move(message)); }

core::Status check_action(const RuleAction& action) {
    if (const auto* a = std::get_if<SetDefaultMaxTokens>(&action)) {
        if (a->value < 1 || a->value > 200000)
            return refuse("默认 max_tokens 必须在 1..=200000 之间，当前为 " + std::to_string(a->value));
    } else if (const auto* a = std::get_if<SetHeader>(&action)) {
        const auto key = trim(a->key);
        if (key.empty()) return refuse("请求头名称不能为空");
        if (!is_rule_header_name(key)) return refuse("请求头名称只能包含字母、数字和连字符: " + std::string(key));
        if (header_value_breaks_line(a->value)) return refuse("请求头的值不能包含换行或空字符");
    } else if (const auto* a = std::get_if<SetBodyField>(&action)) {
        if (trim(a->key).empty()) return refuse("请求体字段名不能为空");
    } else if (const auto* a = std::get_if<ToolTextRetry>(&action)) {
        if (a->extra > 5) return refuse("工具文本重试次数不能超过 5，当前为 " + std::to_string(a->extra));
    }
    return core::ok();
}

}  // namespace

std::vector<RequestRule> builtin_request_rules() {
    return {
        RequestRule{std::string(builtin_codex_max_tokens_rule_id), "Codex 默认 max_tokens", CodexScope{}, true,
                    {SetDefaultMaxTokens{32768}}},
        RequestRule{std::string(builtin_codex_tool_retry_rule_id), "Codex 未调用工具时再要", CodexScope{}, false,
                    {ToolTextRetry{2}}},
    };
}

bool is_builtin_rule_id(std::string_view id) {
    return id == builtin_codex_max_tokens_rule_id || id == builtin_codex_tool_retry_rule_id;
}

std::vector<RequestRule> load_request_rules(const std::filesystem::path& folder) {
    RequestRulesFile fallback;
    fallback.rules = builtin_request_rules();
    return read_store_document<RequestRulesFile>(folder, request_rule_store, std::move(fallback)).rules;
}

core::Status save_request_rules(const std::filesystem::path& folder, const std::vector<RequestRule>& rules) {
    return write_store_document<RequestRulesFile>(folder, request_rule_store, rules);
}

core::Status validate_request_rule(const RequestRule& rule, const std::vector<RequestRule>& existing) {
    const auto name = trim(rule.name);
    if (name.empty()) return refuse("规则名称不能为空");
    if (rule.actions.empty()) return refuse("规则至少需要一个动作");
    for (const auto& action : rule.actions)
        if (auto s = check_action(action); !s) return s;
    if (const auto* agent = std::get_if<AgentScope>(&rule.scope); agent && trim(agent->label).empty())
        return refuse("客户端标签不能为空");
    for (const auto& other : existing) {
        if (other.id != rule.id && trim(other.name) == name) return refuse("规则名称已存在: " + std::string(name));
    }
    return core::ok();
}

RequestRule upsert_request_rule(std::vector<RequestRule>& rules, RequestRule rule) {
    rule.id = std::string(trim(rule.id));
    if (rule.id.empty()) rule.id = new_record_id();
    rule.name = std::string(trim(rule.name));
    auto it = std::find_if(rules.begin(), rules.end(), [&](const RequestRule& r) { return r.id == rule.id; });
    if (it != rules.end()) *it = rule;
    else rules.push_back(rule);
    return rule;
}

core::Status remove_request_rule(std::vector<RequestRule>& rules, std::string_view id) {
    if (is_builtin_rule_id(id)) {
        auto it = std::find_if(rules.begin(), rules.end(), [&](const RequestRule& r) { return r.id == id; });
        if (it == rules.end()) return refuse("未找到请求改写规则: " + std::string(id));
        it->enabled = false;
        return core::ok();
    }
    if (core::lists::remove_exact(rules, id, [](const RequestRule& r) -> const std::string& { return r.id; }) == 0)
        return refuse("未找到请求改写规则: " + std::string(id));
    return core::ok();
}

core::Result<SavedRequestRule> save_request_rule(const std::filesystem::path& folder, RequestRule rule) {
    auto list = load_request_rules(folder);
    if (auto v = validate_request_rule(rule, list); !v) return core::fail(v.error());
    RequestRule stored = upsert_request_rule(list, std::move(rule));
    if (auto s = save_request_rules(folder, list); !s) return core::fail(s.error());
    return SavedRequestRule{std::move(stored), std::move(list)};
}

}  // namespace vorn::routing
