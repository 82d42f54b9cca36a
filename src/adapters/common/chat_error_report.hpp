#pragma once
// Recognising an upstream error that arrived with a success status: a whole chat-completions
// answer whose body is an error report, or an error chunk inside a chat-completions stream.
// Both are failed attempts, never empty successes.

#include <optional>
#include <string_view>

#include "adapters/common/chat_translator.hpp"
#include "core/json/value.hpp"

namespace vorn::adapters::common {

// A whole answer body is an error report when its "error" member carries something (a
// non-blank string, a non-empty object or array, true, a non-zero number), or when it has a
// "code" but neither "choices" nor "output". A body that is not JSON is not an error report
// (its conversion fails on its own). `false`, 0, null, "" and {} are no error.
std::optional<UpstreamErrorReport> chat_answer_error(std::string_view body);
std::optional<UpstreamErrorReport> chat_answer_error(const core::json::Value& body, std::string_view raw);

// A stream chunk is an error chunk when its "error" member carries something (as above, the
// "code" rule aside), or when it has no "error" but a string "message" and no "choices".
std::optional<UpstreamErrorReport> chat_chunk_error(const core::json::Value& chunk, std::string_view raw);

// The status an error report stands for: a numeric error code in 400..599 ("/error/code",
// else a top-level "code"; a number or a text of digits), else 502.
std::uint16_t upstream_error_status(const core::json::Value& body);

}  // namespace vorn::adapters::common
