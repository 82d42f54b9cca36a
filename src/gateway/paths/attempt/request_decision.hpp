#pragma once
// Who may answer a request: yes-like request headers, the client facts the request rules are
// matched on, the rules that apply, and the list of candidate provider entries (how that list
// is found is in "gateway/paths/attempt/candidate_resolution.hpp").

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/http/headers.hpp"
#include "gateway/paths/attempt/request_body.hpp"
#include "routing/records/provider.hpp"
#include "routing/records/request_rule.hpp"
#include "routing/strategy/rule_resolution.hpp"

namespace vorn::routing {
struct AppConfig;
}  // namespace vorn::routing

namespace vorn::gateway {

// True when the header is present with a visible-ASCII value that, as it stands (not trimmed),
// is "1", "true", "me" or "soul" in any ASCII case.
bool header_flag_set(const core::http::Headers& headers, std::string_view name);

// The client facts the request rules are matched on.
struct RequestClient {
    std::string client_name;  // display name of the user-agent ("本地客户端" without one)
    bool client_is_codex = false;
    bool operator==(const RequestClient&) const = default;
};
// `force_codex`, or a client name that is exactly "codex" in any ASCII case.
RequestClient request_client(const core::http::Headers& headers, bool force_codex);

// The request decision: the request rules that apply to this client, folded into one set
// (header rules, body-field rules, default max tokens, tool-text retry count, the Codex
// default switch), and whether the client is Codex.
struct RequestDecision {
    routing::EffectiveRequestRules rules;
    bool client_is_codex = false;
};
// Matches the rules (copied from the rule store) for the request's client. A header rule the
// resolution left out (only a hand-edited file holds one) is logged as refused.
RequestDecision resolve_request_decision(const std::vector<routing::RequestRule>& rules,
                                         const core::http::Headers& headers, bool force_codex,
                                         std::string_view request_id);

// The `max_tokens` fill of chat-completions requests: the decision's default max tokens, else
// 32768 for Codex unless a Codex rule switched that default off, else none.
inline constexpr std::uint32_t codex_default_max_tokens = 32768;
std::optional<std::uint32_t> max_tokens_fill(const RequestDecision& decision);

struct CandidateList {
    std::vector<routing::ProviderConfig> candidates;
    std::optional<std::string> box_id;             // the strategy box the candidates came from
    std::optional<std::uint64_t> box_cooldown_ms;  // that box's member cooldown
    bool operator==(const CandidateList&) const = default;
};

}  // namespace vorn::gateway
