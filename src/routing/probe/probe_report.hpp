#pragma once
// The result of one trial request to a provider, and the judging of a 2xx answer body.
// Nothing here fails: every outcome becomes a report.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/json/value_fwd.hpp"

namespace vorn::routing::probe {

struct ProbeReport {
    bool ok = false;
    std::optional<std::string> reply;  // trimmed; only when ok
    std::uint64_t latency_ms = 0;
    double tokens_per_sec = 0.0;       // 0 when not ok or when the latency is 0
    std::uint32_t completion_tokens = 0;
    bool estimated = false;
    std::optional<std::string> error;  // only when not ok; at most 300 characters and "…"

    bool operator==(const ProbeReport&) const = default;
};

// Where the reply and the output token count stand in an answer.
enum class ReplyFormat { OpenAi, Anthropic };

inline constexpr std::size_t error_text_limit = 300;
inline constexpr std::string_view not_json_prefix = "响应不是合法 JSON：";
inline constexpr std::string_view empty_reply_text = "上游返回 2xx，但没有可读的回复内容";

// At most the first 300 characters (Unicode scalar values); a longer text gets "…" appended.
std::string truncate_message(std::string_view text);

// ok false, no reply, zero speed and tokens, `error` = the message through truncate_message.
ProbeReport probe_failure_report(std::uint64_t latency_ms, std::string_view message);

// A `content` value as text: a string as it is; an array as the concatenation of every
// element's string `text` member (other elements add nothing); anything else "".
std::string extract_reply_text(const core::json::Value& content);

// Judges a 2xx answer body (already decoded as UTF-8) measured at `latency_ms`.
ProbeReport parse_probe_answer(std::string_view body, ReplyFormat format, std::uint64_t latency_ms);

}  // namespace vorn::routing::probe
