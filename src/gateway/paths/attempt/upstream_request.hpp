#pragma once
// Turning an inbound request into an upstream one: the headers it carries (forwarded client
// headers, header rules, the provider key in the provider's style), body rewrites (body-field
// rules, the candidate's model and a default `max_tokens`) and the labels of its accounting.
// The URL join is routing's `join_upstream_url` (routing/urls/url_join.hpp), which the probes
// share. Everything here is a pure transformation of values; nothing fails a request except a
// Bearer key that cannot be a header value.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "core/http/headers.hpp"
#include "core/json/scan.hpp"
#include "routing/records/provider.hpp"
#include <utility>

namespace vorn::gateway {

// The header rules and body-field rules of a request: ordered (name, value) pairs, as the
// request-rule resolution gives them (`EffectiveRequestRules::headers` / `body_fields`).
using RulePairs = std::span<const std::pair<std::string, std::string>>;

// How the provider key is written: `x-api-key` plus `anthropic-version` for the native
// Anthropic way, `authorization: Bearer` for every other upstream.
enum class KeyStyle { AnthropicKey, Bearer };

inline constexpr std::string_view anthropic_version = "2023-06-01";
inline constexpr std::string_view key_header_error = "API Key 无法写入请求头";

// True for an inbound header that never reaches an upstream: the client's credentials and
// framing (`host`, `authorization`, `x-api-key`, `anthropic-version`, `content-length`,
// `accept-encoding`), hop-by-hop headers (`connection`, `keep-alive`, `transfer-encoding`, `te`,
// `upgrade`, `expect`, `proxy-*`) and the gateway's own `x-vorn-*`. `anthropic-beta` is forwarded
// on the native Anthropic way only.
bool is_unforwarded_header(std::string_view name, KeyStyle style);

// True for a header name a request rule may not set: the credentials and protocol headers
// (`x-api-key`, `authorization`, `anthropic-beta`, `anthropic-version`) and the headers the
// gateway itself must control for a sound request (`accept-encoding`, `content-length` and the
// hop-by-hop headers).
bool is_rule_protected_header(std::string_view lower_name);

// The headers of an upstream request: the inbound headers in order (repeats kept) without the
// unforwarded ones and without those the inbound `connection` header names; then the header
// rules (a later rule for a name replaces every earlier value; refused rules are skipped with a
// warning); then `accept-encoding: identity`; then the key. Fails only with
// "API Key 无法写入请求头" for a Bearer key holding a control character.
core::Result<core::http::Headers> prepare_upstream_headers(const core::http::Headers& inbound, std::string_view api_key,
                                                    KeyStyle style, RulePairs rules,
                                                    std::string_view request_id);

// The request body the attempts of one request start from. `sorted`: the text is known to be
// the compact form with keys in ascending order that the gateway's rewrites write (a JSON text
// already rewritten once), so a candidate's members are set into it without parsing it again.
struct WorkingBody {
    WorkingBody() = default;
    WorkingBody(std::string text_, bool sorted_) : text(std::move(text_)), sorted(sorted_) {}

    std::string text;
    bool sorted = false;
    // The text's sorted copy opened for the chat edits (read_chat_body), made with the request's
    // first read; none once the text is rewritten.
    std::optional<core::json::OpenSortedCopy> open;
};

// Sets top-level members of a JSON object body from body-field rules (a value text that is one
// JSON text gives that value, anything else the text as a string) and rewrites the body
// compactly with sorted keys. An empty body or no rules: the same bytes. A body that is not a
// JSON object is sent unchanged, with a warning.
std::string apply_body_field_rules(std::string body, RulePairs rules,
                                   std::string_view request_id);
// The same in place; a rewritten body is marked sorted.
void apply_body_field_rules(WorkingBody& body, RulePairs rules, std::string_view request_id);

// Rewrites a JSON body compactly with sorted keys, in place, once: the candidates' bodies are
// then made from it without a parse each. An empty body, a body that is not JSON or one already
// sorted is left as it is.
void sort_working_body(WorkingBody& body);

// The chat-completions body for one candidate: `model` set to the candidate's model and, with
// `fill`, `max_tokens` set to `default_max` when neither `max_tokens` nor
// `max_completion_tokens` holds a value (a warning says so). Any JSON body is rewritten
// compactly with sorted keys; an empty or non-JSON body keeps its bytes.
std::string prepare_chat_body(std::string body, std::string_view model, bool fill, std::uint32_t default_max,
                              std::string_view request_id);
// The same from a working body (the same bytes): from its opened copy where it has one, else a
// sorted one gets its members set in place of a parse.
std::string prepare_chat_body(const WorkingBody& body, std::string_view model, bool fill, std::uint32_t default_max,
                              std::string_view request_id);

// The members the chat edit sets (the values left empty), to open a body's copy for it.
const core::json::SortedEdit& chat_edit_shape();

// The client and provider labels the usage accounting gets with a relayed answer: the one
// client label of the request (`x-vorn-client` when given, else the display name of the
// `user-agent`) and the candidate's name.
struct AccountingLabels {
    std::string client;
    std::string provider;
    bool operator==(const AccountingLabels&) const = default;
};
AccountingLabels accounting_labels(const core::http::Headers& inbound, const routing::ProviderConfig& candidate);

}  // namespace vorn::gateway
