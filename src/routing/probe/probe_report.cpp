#include "routing/probe/probe_report.hpp"

#include "core/json/parse.hpp"
#include "core/text/text.hpp"
#include "core/text/utf8.hpp"

namespace vorn::routing::probe {

namespace json = core::json;
namespace text = core::text;

std::string truncate_message(std::string_view message) {
    if (text::scalar_count(message) <= error_text_limit) return std::string(message);
    return std::string(text::first_scalars(message, error_text_limit)) + "…";
}

ProbeReport probe_failure_report(std::uint64_t latency_ms, std::string_view message) {
    ProbeReport r;
    r.latency_ms = latency_ms;
    r.error = truncate_message(message);
    return r;
}

std::string extract_reply_text(const json::Value& content) {
    if (const auto* s = content.if_string()) return *s;
    std::string out;
    if (const auto* parts = content.if_array())
        for (const auto& part : *parts)
            if (const auto* t = part.get_string("text")) out += *t;
    return out;
}

namespace {

const json::Value* reply_value(const json::Value& answer, ReplyFormat format) {
    if (format == ReplyFormat::Anthropic) return answer.find("content");
    const auto* choices = answer.find("choices");
    if (!choices || !choices->is_array() || choices->as_array().empty()) return nullptr;
    const auto* message = choices->as_array().front().find("message");
    return message ? message->find("content") : nullptr;
}

// A count written as a plain non-negative integer (no sign, fraction or exponent), narrowed
// to its low 32 bits.
std::optional<std::uint32_t> reported_tokens(const json::Value& answer, ReplyFormat format) {
    const auto* usage = answer.find("usage");
    if (!usage) return std::nullopt;
    const auto* count = usage->find(format == ReplyFormat::Anthropic ? "output_tokens" : "completion_tokens");
    const json::Number* n = count ? count->if_number() : nullptr;
    if (!n || n->type != json::Number::Type::U64) return std::nullopt;
    if (n->text.find_first_of("-+.eE") != std::string::npos) return std::nullopt;
    return static_cast<std::uint32_t>(n->u);
}

}  // namespace

ProbeReport parse_probe_answer(std::string_view body, ReplyFormat format, std::uint64_t latency_ms) {
    auto parsed = json::parse(body);
    if (!parsed) return probe_failure_report(latency_ms, std::string(not_json_prefix) + parsed.error().text());
    const json::Value& answer = *parsed;

    const json::Value* content = reply_value(answer, format);
    std::string reply = content ? extract_reply_text(*content) : std::string();
    std::string_view trimmed = text::trim(reply);
    if (trimmed.empty()) return probe_failure_report(latency_ms, empty_reply_text);

    ProbeReport r;
    r.ok = true;
    r.reply = std::string(trimmed);
    r.latency_ms = latency_ms;
    auto tokens = reported_tokens(answer, format);
    if (tokens && *tokens != 0) {
        r.completion_tokens = *tokens;
    } else {
        std::size_t chars = text::scalar_count(trimmed);
        r.completion_tokens = static_cast<std::uint32_t>(std::max<std::size_t>(1, (chars + 3) / 4));
        r.estimated = true;
    }
    r.tokens_per_sec =
        latency_ms == 0 ? 0.0 : static_cast<double>(r.completion_tokens) / (static_cast<double>(latency_ms) / 1000.0);
    return r;
}

}  // namespace vorn::routing::probe
