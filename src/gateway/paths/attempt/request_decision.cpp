#include "gateway/paths/attempt/request_decision.hpp"

#include "core/json/parse.hpp"
#include "core/json/scan.hpp"
#include "core/text/text.hpp"
#include "gateway/paths/attempt/upstream_request.hpp"
#include "gateway/server/client_label.hpp"
#include "gateway/log_target.hpp"
#include "routing/records/settings.hpp"

namespace vorn::gateway {

namespace text = core::text;

namespace {

std::string model_or(const std::optional<core::json::Value>& member, std::string_view fallback) {
    if (member) {
        if (const std::string* model = member->if_string()) {
            const std::string_view trimmed = text::trim(*model);
            if (!trimmed.empty()) return std::string(trimmed);
        }
    }
    return std::string(fallback);
}

}  // namespace

bool request_wants_stream(std::string_view body) {
    auto stream = core::json::top_level_member(body, "stream");
    return stream && stream->is_bool() && stream->as_bool();
}

std::string requested_model(std::string_view body, std::string_view fallback) {
    // Only the member is parsed (the whole body where the scan cannot read it).
    return model_or(core::json::top_level_member(body, "model"), fallback);
}

namespace {

std::string_view value_text(std::string_view body, const core::json::ScannedMember& m) {
    return body.substr(m.value_begin, m.value_end - m.value_begin);
}

// The model and stream of a body from its read (`found` holding the members "model" and
// "stream" where the way is Scanned): a model string without an escape is read from its bytes
// and the flag is the literal `true`; a tree is read as the two readers above read it.
ModelAndStream model_and_stream_of(std::string_view body, const core::json::TopLevelRead& read,
                                   const std::optional<core::json::ScannedMember>* found, std::string_view fallback) {
    if (read.way == core::json::TopLevelRead::Way::Scanned) {
        const bool stream = found[1] && value_text(body, *found[1]) == "true";
        if (!found[0]) return {std::string(fallback), stream};
        const std::string_view model = value_text(body, *found[0]);
        if (model.size() < 2 || model.front() != '"' || model.find('\\') != std::string_view::npos) {
            auto parsed = core::json::parse(model);
            return {model_or(parsed ? std::optional<core::json::Value>(std::move(*parsed)) : std::nullopt, fallback), stream};
        }
        const std::string_view trimmed = text::trim(model.substr(1, model.size() - 2));
        return {std::string(trimmed.empty() ? fallback : trimmed), stream};
    }
    if (read.way == core::json::TopLevelRead::Way::NotJson) {
        const std::size_t first = body.find_first_not_of(" \t\r\n");
        const bool opens_json = first != std::string_view::npos && (body[first] == '{' || body[first] == '[');
        return {std::string(fallback), false, opens_json};
    }
    const core::json::Value* model = read.tree->is_object() ? read.tree->find("model") : nullptr;
    const core::json::Value* stream = read.tree->is_object() ? read.tree->find("stream") : nullptr;
    return {model_or(model ? std::optional<core::json::Value>(*model) : std::nullopt, fallback),
            stream && stream->is_bool() && stream->as_bool()};
}

// A `tools` value that is an array with at least one value.
bool non_empty_array_text(std::string_view value) {
    if (value.empty() || value.front() != '[') return false;
    const std::size_t next = value.find_first_not_of(" \t\r\n", 1);
    return next != std::string_view::npos && value[next] != ']';
}

}  // namespace

ModelAndStream requested_model_and_stream(std::string_view body, std::string_view fallback) {
    constexpr std::string_view names[] = {"model", "stream"};
    std::optional<core::json::ScannedMember> found[2];
    core::json::WatchedMembers watched{names, found};
    const auto read = core::json::read_top_level_members(body, watched);
    return model_and_stream_of(body, read, found, fallback);
}

ChatBodyRead read_chat_body(std::string_view body, std::string_view fallback) {
    constexpr std::string_view names[] = {"model", "stream", "tools"};
    std::optional<core::json::ScannedMember> found[3];
    core::json::WatchedMembers watched{names, found};
    auto read = core::json::read_top_level_members(body, watched, chat_edit_shape());
    ChatBodyRead out;
    out.asked = model_and_stream_of(body, read, found, fallback);
    if (read.way == core::json::TopLevelRead::Way::Scanned) {
        out.has_tools = found[2] && non_empty_array_text(value_text(body, *found[2]));
    } else if (read.tree && read.tree->is_object()) {
        const core::json::Value* tools = read.tree->find("tools");
        out.has_tools = tools && tools->is_array() && !tools->as_array().empty();
    }
    out.edit = std::move(read.open);
    return out;
}

bool header_flag_set(const core::http::Headers& headers, std::string_view name) {
    const auto value = headers.get(name);
    if (!value || value->empty() || !visible_ascii(*value)) return false;
    for (std::string_view yes : {"1", "true", "me", "soul"})
        if (text::ascii_iequals(*value, yes)) return true;
    return false;
}

RequestClient request_client(const core::http::Headers& headers, bool force_codex) {
    const auto ua = headers.get("user-agent");
    RequestClient out;
    out.client_name = client_label(ua && visible_ascii(*ua) ? *ua : std::string_view());
    out.client_is_codex = force_codex || text::ascii_iequals(text::trim(out.client_name), "codex");
    return out;
}

RequestDecision resolve_request_decision(const std::vector<routing::RequestRule>& rules,
                                         const core::http::Headers& headers, bool force_codex,
                                         std::string_view request_id) {
    const RequestClient client = request_client(headers, force_codex);
    RequestDecision out;
    out.client_is_codex = client.client_is_codex;
    out.rules = routing::resolve_request_rules(rules, routing::RequestRuleContext{client.client_name, client.client_is_codex});
    for (const std::string& name : out.rules.refused_headers) {
        if (!routing::is_rule_header_name(text::trim(name)))
            core::log::warn(log_target, "规则请求头名称非法，已忽略",
                            {{"request_id", request_id}, {"header", name}, {"error", "invalid HTTP header name"}});
        else
            core::log::warn(log_target, "规则请求头值非法，已忽略",
                            {{"request_id", request_id}, {"header", name}, {"error", "failed to parse header value"}});
    }
    return out;
}

std::optional<std::uint32_t> max_tokens_fill(const RequestDecision& d) {
    if (d.rules.default_max_tokens) return d.rules.default_max_tokens;
    if (d.client_is_codex && !d.rules.codex_max_tokens_switched_off) return codex_default_max_tokens;
    return std::nullopt;
}

}  // namespace vorn::gateway
