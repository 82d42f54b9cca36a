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
    const std::vector<std::string_view> listed = connection_listed(inbound);
    for (const auto& f : inbound) {
        if (is_unforwarded_header(f.name, style)) continue;
        if (std::any_of(listed.begin(), listed.end(), [&](std::string_view l) { return text::ascii_iequals(l, f.name); }))
            continue;
        out.add(f.name, f.value);
    }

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

    out.add("accept-encoding", "identity");

    if (style == KeyStyle::AnthropicKey) {
        out.add("x-api-key", api_key);
        out.add("anthropic-version", anthropic_version);
        return out;
    }
    const std::string_view key = text::trim(api_key);
    if (key.empty()) return out;
    std::string bearer = "Bearer ";
    bearer += key;
    if (!core::http::is_http_field_value(bearer)) return core::fail(std::string(key_header_error));
    out.add("authorization", std::move(bearer));
    return out;
}

namespace {

// Lets a body's bytes go (its tree holds what is needed).
void release(std::string& text) { std::string().swap(text); }

// Sets the rule fields on a parsed object body.
void set_rule_fields(json::Value& object, RulePairs rules) {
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
    if (rewrite_with_rules(body.text, rules, request_id)) body.sorted = true;
}

void sort_working_body(WorkingBody& body) {
    if (body.sorted || body.text.empty()) return;
    auto parsed = json::parse(body.text);
    if (!parsed) return;
    const std::size_t size = body.text.size();
    release(body.text);
    body.text = json::write_sorted_sized(*parsed, size);
    body.sorted = true;
}

std::string prepare_chat_body(std::string body, std::string_view model, bool fill, std::uint32_t default_max,
                              std::string_view request_id) {
    if (body.empty()) return body;
    auto parsed = json::parse(body);
    if (!parsed) return body;
    const std::size_t size = body.size();
    release(body);
    if (parsed->is_object()) {
        parsed->set("model", model);
        bool do_fill = fill;
        if (const json::Value* max = parsed->find("max_tokens")) do_fill = fill && max->is_null();
        else if (const json::Value* mct = parsed->find("max_completion_tokens")) do_fill = fill && mct->is_null();
        if (do_fill) {
            parsed->set("max_tokens", json::Value(static_cast<std::uint64_t>(default_max)));
            warn_filled(request_id, default_max);
        }
    }
    return json::write_sorted_sized(*parsed, size);
}

std::string prepare_chat_body(const WorkingBody& body, std::string_view model, bool fill, std::uint32_t default_max,
                              std::string_view request_id) {
    if (body.sorted && !body.text.empty()) {
        // Where the limit stands decides whether `max_tokens` is set too; a limit member that is
        // repeated makes the set below refuse, and the body is parsed.
        constexpr std::string_view watched[] = {"max_tokens", "max_completion_tokens"};
        std::string_view found[2];
        {
            if (auto members = json::scan_object(body.text)) {
                for (const auto& m : *members)
                    for (std::size_t w = 0; w < 2; ++w)
                        if (m.key == watched[w] && found[w].empty())
                            found[w] = std::string_view(body.text).substr(m.value_begin, m.value_end - m.value_begin);
                bool do_fill = fill;
                if (!found[0].empty()) do_fill = fill && found[0] == "null";
                else if (!found[1].empty()) do_fill = fill && found[1] == "null";
                std::vector<std::pair<std::string_view, std::string>> set;
                if (do_fill) set.emplace_back("max_tokens", std::to_string(default_max));
                set.emplace_back("model", json::quoted(model));
                if (auto edited = json::set_sorted_members(body.text, set, watched)) {
                    if (do_fill) warn_filled(request_id, default_max);
                    return std::move(*edited);
                }
            }
        }
    }
    if (!body.sorted && !body.text.empty()) {
        // The sorted copy with the model set, made in one walk that notes where the limit
        // stands; a limit to fill is then set into the copy as into a sorted body.
        constexpr std::string_view watched_names[] = {"max_tokens", "max_completion_tokens"};
        std::optional<json::ScannedMember> found[2];
        json::WatchedMembers watched{watched_names, found};
        std::string copy;
        if (json::append_sorted_with_member(copy, body.text, "model", json::quoted(model), &watched) &&
            !watched.repeated) {
            const auto is_null = [&](const json::ScannedMember& m) {
                return std::string_view(body.text).substr(m.value_begin, m.value_end - m.value_begin) == "null";
            };
            bool do_fill = fill;
            if (found[0]) do_fill = fill && is_null(*found[0]);
            else if (found[1]) do_fill = fill && is_null(*found[1]);
            if (!do_fill) return copy;
            const std::pair<std::string_view, std::string> set[] = {{"max_tokens", std::to_string(default_max)}};
            if (json::set_sorted_members_in_place(copy, set, watched_names)) {
                warn_filled(request_id, default_max);
                return copy;
            }
        }
    }
    return prepare_chat_body(std::string(body.text), model, fill, default_max, request_id);
}

AccountingLabels accounting_labels(const core::http::Headers& inbound, const routing::ProviderConfig& candidate) {
    const auto ua = inbound.get("user-agent");
    const std::string_view user_agent = ua && visible_ascii(*ua) ? *ua : std::string_view();
    return AccountingLabels{request_client_label(inbound.get("x-vorn-client"), user_agent), candidate.name};
}

}  // namespace vorn::gateway
