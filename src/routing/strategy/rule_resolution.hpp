#pragma once
// The request rules that apply to one request, folded into one effective set.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "routing/records/request_rule.hpp"

namespace vorn::routing {

struct RequestRuleContext {
    std::string client_label;  // as the gateway took it from the request; may be empty
    bool codex = false;        // the request comes from Codex
};

struct EffectiveRequestRules {
    std::vector<std::pair<std::string, std::string>> headers;      // names unique (exact)
    std::vector<std::pair<std::string, std::string>> body_fields;  // keys unique (exact)
    std::optional<std::uint32_t> default_max_tokens;
    std::optional<std::uint32_t> tool_text_retry;
    // Some Codex rule sets a default max tokens and none of them is enabled.
    bool codex_max_tokens_switched_off = false;
    // Header names of `setHeader` actions left out because a saved rule could not hold them
    // (a name that is blank or not letters, digits and hyphens, or a value holding CR, LF or
    // NUL: only a hand-edited file has them). The gateway logs a warning for each.
    std::vector<std::string> refused_headers;

    bool operator==(const EffectiveRequestRules&) const = default;
};

// The rank of a scope: default 0, codex 1, agent 2, global 3. Later ranks override.
int scope_rank(const RuleScope& scope);

// Whether an enabled rule of this scope takes part for `context`.
bool scope_applies(const RuleScope& scope, const RequestRuleContext& context);

// True when `name` (already trimmed) is a header name a rule may set: ASCII letters, digits
// and hyphens, not empty.
bool is_rule_header_name(std::string_view name);
// True when `value` holds CR, LF or NUL.
bool header_value_breaks_line(std::string_view value);

// Enabled matching rules, stably by scope rank, action by action: a later value replaces an
// earlier one, a header or body field keeps the place where it was first set.
EffectiveRequestRules resolve_request_rules(const std::vector<RequestRule>& rules, const RequestRuleContext& context);

}  // namespace vorn::routing
