#pragma once
// Token usage in answers: where the three formats report it (read from JSON texts in
// usage_text.hpp), the estimates that go to the log when an answer reports none, and the
// replacement of an answer's `model` by the name the client asked for. Everything here is pure.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/json/value_fwd.hpp"

namespace vorn::gateway {

// Usage found in an answer; never both counts 0.
struct UsageInfo {
    std::uint64_t input_tokens = 0;
    std::uint64_t output_tokens = 0;
    bool estimated = false;  // the adapter's estimate (`vorn_estimated`), not the upstream's figure
    bool operator==(const UsageInfo&) const = default;
};

// `usage`, else `response.usage` (a Responses completion event). Input from `prompt_tokens`
// when that member exists (0 unless it is a non-negative integer), else `input_tokens`;
// output likewise from `completion_tokens` / `output_tokens`.
std::optional<UsageInfo> usage_from_json(const core::json::Value& v);

// The whole body as one JSON document, else the first "data:" line of an event stream whose
// JSON gives usage by `usage_from_json`.
std::optional<UsageInfo> usage_from_body(std::string_view body);

// One streamed event: `usage`, else `message.usage` (an Anthropic message start). Each count
// from the first of its two names that holds a non-negative integer.
std::optional<std::pair<std::uint64_t, std::uint64_t>> usage_from_event(const core::json::Value& v);

// The reading the accounting applies to each event or document it sees: `usage_from_json`,
// else `usage_from_event` (so an Anthropic message start counts its input too).
std::optional<UsageInfo> usage_in_value(const core::json::Value& v);

// The members of a `usage` object the readings look at.
inline constexpr std::string_view usage_count_names[5] = {"prompt_tokens", "input_tokens", "completion_tokens",
                                                          "output_tokens", "vorn_estimated"};
// The top-level members where `usage_in_value` looks for usage.
inline constexpr std::string_view usage_holder_names[3] = {"usage", "message", "response"};

// The token estimate of the adapters (`adapters::common::estimate_text_tokens`: a quarter per
// scalar value from U+0020 to U+007E, one for every other, rounded up, at least 1) kept over a
// text that arrives in pieces (pieces may split a UTF-8 sequence).
class TextTokenEstimate {
public:
    void add(std::string_view bytes);
    // The count of another piece of the text.
    void add(const TextTokenEstimate& part) { quarters_ += part.quarters_; }
    [[nodiscard]] std::uint64_t tokens() const;

private:
    std::uint64_t quarters_ = 0;
};

// The estimate of a request: the message, instruction and tool texts of its body, each counted
// by the adapters' `estimate_text_tokens`, summed. Message texts: string contents and the
// `text`, `thinking` and string `content` members of content blocks (nested blocks of tool
// results too), plus the arguments and inputs of tool calls; instructions: `system` (string
// or blocks) and `instructions`; Responses `input` (string or items) counts as messages; each
// tool definition counts as its compact JSON text. No body, or one that is not JSON, gives the estimate of its raw text
// (0 without a body). For the log, and for the local token-count answer; never counted.
std::uint64_t estimate_request_tokens(std::optional<std::string_view> body);

// Replaces the value of an object's member `model` (when it has one) by the name as a string.
void set_model_member(core::json::Value& v, std::string_view model);

// A JSON object with a top-level `model`: that member replaced, written compactly with sorted
// keys. Anything else (not JSON, not an object, no `model`): the bytes as they came.
std::string replace_json_model(std::string_view bytes, std::string_view model);

// The client's model name written into a buffered answer: a JSON document as
// `replace_json_model`; otherwise an event stream whose "data:" lines holding a JSON object
// with `model` are rewritten ("data: " and the compact sorted JSON, the line's own ending
// kept). Bytes that are not UTF-8 come back unchanged.
std::string rewrite_body_model(std::string_view bytes, std::string_view model);
// An empty buffer gives nothing; else `rewrite_body_model`.
std::string finish_buffered_body(std::string_view bytes, std::string_view model);

// One line of an event stream rewritten as `rewrite_body_model` does, appended to `out`:
// `line` without its ending, `ending` the line's own ending ("", "\n", "\r\n" or "\r"). When
// `parsed` is given, the "data:" JSON of the line (if any) is stored there for the caller.
void append_rewritten_sse_line(std::string& out, std::string_view line, std::string_view ending,
                               std::string_view model, std::optional<core::json::Value>* parsed = nullptr);

}  // namespace vorn::gateway
