#pragma once
// The request rule store: `request-rules.json`, the two built-in rules, the checks a rule
// passes before it is saved and the merge of a saved rule into the stored list. Which rules
// apply to a request is `resolve_request_rules` (routing/strategy/rule_resolution.hpp).

#include <filesystem>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "routing/records/request_rule.hpp"

namespace vorn::routing {

inline constexpr std::string_view builtin_codex_max_tokens_rule_id = "builtin-codex-max-tokens";
inline constexpr std::string_view builtin_codex_tool_retry_rule_id = "builtin-codex-tool-retry";

// "builtin-codex-max-tokens" (Codex, on, default max tokens 32768) and
// "builtin-codex-tool-retry" (Codex, off, two extra tool-text attempts), freshly built.
std::vector<RequestRule> builtin_request_rules();

// Exactly one of the two built-in ids, byte for byte.
bool is_builtin_rule_id(std::string_view id);

// The file's rules in order; a missing file gives the built-in rules, an unreadable or
// invalid one too (logged). A file that reads gives exactly its own rules.
std::vector<RequestRule> load_request_rules(const std::filesystem::path& folder);

core::Status save_request_rules(const std::filesystem::path& folder, const std::vector<RequestRule>& rules);

// The first failed check's message: name, actions (each in turn), agent label, repeated name.
core::Status validate_request_rule(const RequestRule& rule, const std::vector<RequestRule>& existing);

// Trims id (a blank id gets a new one) and name, replaces the rule with the same id in place
// or appends it; returns the stored copy.
RequestRule upsert_request_rule(std::vector<RequestRule>& rules, RequestRule rule);

// Deleting: a built-in rule is switched off and kept; any other id removes every rule with
// it. "未找到请求改写规则: {id}" when nothing matched.
core::Status remove_request_rule(std::vector<RequestRule>& rules, std::string_view id);

// The whole save of a rule from the user interface: load, validate, upsert, save. Returns the
// stored rule and the saved list (the running gateway takes the list).
struct SavedRequestRule {
    RequestRule rule;
    std::vector<RequestRule> rules;
};
core::Result<SavedRequestRule> save_request_rule(const std::filesystem::path& folder, RequestRule rule);

}  // namespace vorn::routing
