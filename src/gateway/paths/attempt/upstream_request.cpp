/*
 * Builds the headers, the body and the accounting labels of an upstream request from the inbound
 * ones. Headers are filtered, then overlaid with rules, then given the encoding and the key, in
 * that order, so that neither client nor rule decides the last two. Bodies start as one
 * WorkingBody that rules may rewrite or sort in place; prepare_chat_body then makes each
 * candidate's copy from it. The sorted flag and the opened copy describe the current text, so
 * whatever rewrites the text must update both.
 */
#include "gateway/paths/attempt/upstream_request.hpp"

#include <algorithm>
#include <vector>

#include "core/http/headers.hpp"
#include "core/json/parse.hpp"
#include "core/json/scan.hpp"
#include "core/json/write.hpp"
#include "core/text/text.hpp"
#include "gateway/server/client_label.hpp"
#include "gateway/log_target.hpp"

namespace vorn::gateway {

namespace json = core::json;
namespace text = core::text;

namespace {

// Both the forwarding filter and the rule filter go through this list, so a name added here is
// refused in both. The proxy- family is matched by prefix in is_hop_by_hop instead.
constexpr std::string_view hop_by_hop[] = {"connection", "keep-alive", "transfer-encoding",
                                           "te",         "upgrade",    "expect"};

bool starts_with_ignoring_case(std::string_view s, std::string_view prefix) {
    return s.size() >= prefix.size() && text::ascii_iequals(s.substr(0, prefix.size()), prefix);
}

bool is_hop_by_hop(std::string_view name) {
    for (auto h : hop_by_hop)
        if (text::ascii_iequals(name, h)) return true;
    return starts_with_ignoring_case(name, "proxy-");
}

// The names listed in the inbound `connection` headers, as views into them.
std::vector<std::string_view> connection_listed(const core::http::Headers& inbound) {
    std::vector<std::string_view> out;
    for (const auto& f : inbound) {
        if (!text::ascii_iequals(f.name, "connection")) continue;
        std::string_view rest = f.value;
        // A value of "close, X-Trace" gives "close" and then "X-Trace"; empty items, as in "a,,b",
        // are dropped. The break on npos is needed because npos + 1 wraps to 0, which would remove
        // nothing and loop forever.
        while (!rest.empty()) {
            const std::size_t comma = rest.find(',');
            const std::string_view item = text::trim(rest.substr(0, comma));
            if (!item.empty()) out.push_back(item);
            if (comma == std::string_view::npos) break;
            rest.remove_prefix(comma + 1);
        }
    }
    return out;
}

}  // namespace

bool is_unforwarded_header(std::string_view name, KeyStyle style) {
    for (std::string_view n : {"host", "authorization", "x-api-key", "anthropic-version", "content-length",
                               "accept-encoding"})
        if (text::ascii_iequals(name, n)) return true;
    if (text::ascii_iequals(name, "anthropic-beta")) return style != KeyStyle::AnthropicKey;
    return is_hop_by_hop(name) || starts_with_ignoring_case(name, "x-vorn-");
}

// The comparison with the listed names is exact, so the caller must pass the name in lower case,
// as prepare_upstream_headers does.
bool is_rule_protected_header(std::string_view lower) {
    for (std::string_view n : {"x-api-key", "authorization", "anthropic-beta", "anthropic-version", "accept-encoding",
                               "content-length"})
        if (lower == n) return true;
    return is_hop_by_hop(lower);
}

core::Result<core::http::Headers> prepare_upstream_headers(const core::http::Headers& inbound, std::string_view api_key,
                                                    KeyStyle style, RulePairs rules,
                                                    std::string_view request_id) {
    core::http::Headers out;
    // Collected from the inbound set up front, because the connection header itself is filtered
    // out and the headers it names may stand before it.
    const std::vector<std::string_view> listed = connection_listed(inbound);
    for (const auto& f : inbound) {
        if (is_unforwarded_header(f.name, style)) continue;
        if (std::any_of(listed.begin(), listed.end(), [&](std::string_view l) { return text::ascii_iequals(l, f.name); }))
            continue;
        out.add(f.name, f.value);
    }

    // Rules run after the copy so that set can replace a client's value. A refused rule is skipped
    // by itself: it neither fails the request nor stops the rules after it.
    for (const auto& rule : rules) {
        const std::string lower = text::ascii_lower(rule.first);
        if (is_rule_protected_header(lower)) {
            core::log::warn(log_target, "请求改写规则试图覆盖鉴权/协议头，已忽略",
                       {{"request_id", request_id}, {"header", rule.first}});
            continue;
        }
        if (!core::http::is_http_token(lower)) {
            core::log::warn(log_target, "规则请求头名称非法，已忽略",
                       {{"request_id", request_id}, {"header", rule.first}, {"error", "invalid HTTP header name"}});
            continue;
        }
        if (!core::http::is_http_field_value(rule.second)) {
            core::log::warn(log_target, "规则请求头值非法，已忽略",
                       {{"request_id", request_id}, {"header", rule.first}, {"error", "failed to parse header value"}});
            continue;
        }
        out.set(lower, rule.second);
    }

    // The inbound filter and the rule filter both refuse accept-encoding, so this is its single
    // value. It asks the upstream for an uncompressed answer.
    out.add("accept-encoding", "identity");

    if (style == KeyStyle::AnthropicKey) {
        out.add("x-api-key", api_key);
        out.add("anthropic-version", anthropic_version);
        return out;
    }
    // The Bearer key is trimmed, while the x-api-key above is sent as given. A blank key sends no
    // authorization header at all rather than a bare "Bearer ".
    const std::string_view key = text::trim(api_key);
    if (key.empty()) return out;
    std::string bearer = "Bearer ";
    bearer += key;
    // The whole value is checked before it is added. Unlike a bad rule this fails the request,
    // since going on would send it without its key.
    if (!core::http::is_http_field_value(bearer)) return core::fail(std::string(key_header_error));
    out.add("authorization", std::move(bearer));
    return out;
}

namespace {

// Lets a body's bytes go (its tree holds what is needed).
void release(std::string& text) { std::string().swap(text); }

// Sets the rule fields on a parsed object body.
void set_rule_fields(json::Value& object, RulePairs rules) {
    // The value text 5 sets the number 5 and true sets a boolean, while hello does not parse and
    // becomes the string "hello". A later rule for the same name overwrites the earlier one.
    for (const auto& rule : rules) {
        auto value = json::parse(rule.second);
        object.set(rule.first, value ? std::move(*value) : json::Value(rule.second));
    }
}

// True when the body was rewritten (and is then sorted).
bool rewrite_with_rules(std::string& body, RulePairs rules, std::string_view request_id) {
    if (body.empty() || rules.empty()) return false;
    auto parsed = json::parse(body);
    if (!parsed) {
        core::log::warn(log_target, "请求体不是合法 JSON，跳过规则 body_fields",
                   {{"request_id", request_id}, {"error", parsed.error().text()}});
        return false;
    }
    if (!parsed->is_object()) {
        core::log::warn(log_target, "请求体不是 JSON 对象，跳过规则 body_fields", {{"request_id", request_id}});
        return false;
    }
    // The size is read before release empties the text. The refusals above have all returned by
    // now, so a body that is left alone still has its bytes.
    const std::size_t size = body.size();
    release(body);
    set_rule_fields(*parsed, rules);
    body = json::write_sorted_sized(*parsed, size);
    return true;
}

void warn_filled(std::string_view request_id, std::uint32_t default_max) {
    core::log::warn(log_target, "Chat 请求未指定 max_tokens，网关填充默认值以防上游截断",
               {{"request_id", request_id}, {"default_max", default_max}});
}

}  // namespace

std::string apply_body_field_rules(std::string body, RulePairs rules,
                                   std::string_view request_id) {
    rewrite_with_rules(body, rules, request_id);
    return body;
}

void apply_body_field_rules(WorkingBody& body, RulePairs rules, std::string_view request_id) {
    if (!rewrite_with_rules(body.text, rules, request_id)) return;
    body.sorted = true;
    // The opened copy was made from the text before the rules, and an edit from it would lose the
    // rule fields.
    body.open.reset();
}

void sort_working_body(WorkingBody& body) {
    if (body.sorted || body.text.empty()) return;
    std::string sorted;
    // The empty edit changes no member and only sorts. The result goes to a separate string, so a
    // body that is not JSON keeps its text and its flags.
    if (json::append_sorted_edit(sorted, body.text, {}).outcome == json::SortedEditMade::Outcome::NotJson) return;
    body.text = std::move(sorted);
    body.sorted = true;
    body.open.reset();
}

namespace {

// A value in either one prevents the fill: a body with max_completion_tokens 100 gets no
// max_tokens.
constexpr std::string_view chat_limits[] = {"max_tokens", "max_completion_tokens"};

// The chat body's edit in one call: the model set and, with `fill`, `max_tokens` filled where
// neither limit holds a value; from the opened copy where there is one. None for a body that is
// not JSON (it keeps its bytes).
std::optional<std::string> edited_chat_body(std::string_view text, bool sorted, const json::OpenSortedCopy* open,
                                            std::string_view model, bool fill, std::uint32_t default_max,
                                            std::string_view request_id) {
    const std::string quoted_model = json::quoted(model);
    const std::string limit = std::to_string(default_max);
    // The edit holds views of quoted_model and limit, so both must stay alive as locals until the
    // append is done. The model is quoted because member values are given as JSON text.
    const std::pair<std::string_view, std::string_view> set[] = {{"model", quoted_model}};
    json::SortedEdit edit{set, std::nullopt, sorted};
    if (fill) edit.fill = json::DefaultMember{"max_tokens", limit, chat_limits};
    std::string out;
    std::optional<json::SortedEditMade> opened;
    if (open) opened = json::append_sorted_edit(out, *open, edit);
    // Without a result from an opened copy the edit is made from the text, where the sorted flag
    // says whether its keys are already in order.
    const auto made = opened ? *opened : json::append_sorted_edit(out, text, edit);
    if (made.outcome == json::SortedEditMade::Outcome::NotJson) return std::nullopt;
    if (made.filled) warn_filled(request_id, default_max);
    return out;
}

}  // namespace

std::string prepare_chat_body(std::string body, std::string_view model, bool fill, std::uint32_t default_max,
                              std::string_view request_id) {
    // Nothing is known about a plain string, so it is edited as unsorted and without an opened
    // copy. It is moved out only when the edit failed and the original has to be returned.
    if (body.empty()) return body;
    auto edited = edited_chat_body(body, false, nullptr, model, fill, default_max, request_id);
    return edited ? std::move(*edited) : std::move(body);
}

// The working body is only read, so it can serve the next candidate unchanged with another model.
std::string prepare_chat_body(const WorkingBody& body, std::string_view model, bool fill, std::uint32_t default_max,
                              std::string_view request_id) {
    if (body.text.empty()) return body.text;
    auto edited = edited_chat_body(body.text, body.sorted, body.open ? &*body.open : nullptr, model, fill, default_max,
                                   request_id);
    return edited ? std::move(*edited) : body.text;
}

// Both objects are static because the shape refers to set and callers receive a reference. The
// members must match those edited_chat_body sets, as a copy opened for this shape is later edited
// there with the real values.
const json::SortedEdit& chat_edit_shape() {
    static constexpr std::pair<std::string_view, std::string_view> set[] = {{"model", {}}};
    static const json::SortedEdit shape{set, json::DefaultMember{"max_tokens", {}, chat_limits}, false};
    return shape;
}

AccountingLabels accounting_labels(const core::http::Headers& inbound, const routing::ProviderConfig& candidate) {
    const auto ua = inbound.get("user-agent");
    // A user-agent that fails visible_ascii counts as an empty one, so its bytes do not reach the
    // label.
    const std::string_view user_agent = ua && visible_ascii(*ua) ? *ua : std::string_view();
    return AccountingLabels{request_client_label(inbound.get("x-vorn-client"), user_agent), candidate.name};
}

}  // namespace vorn::gateway
