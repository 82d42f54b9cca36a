#pragma once
// Recognising an upstream failure that arrived inside a success answer: an error body of a
// whole answer, or an error chunk of a stream.

#include <optional>
#include <string>
#include <string_view>

#include "core/json/value.hpp"

namespace vorn::adapters::common {

// True when the body reports an error: its "error" member is a non-blank string, a non-empty
// object, `true`, a number or an array; or, without such an error, it has a "code" member and
// neither "choices" nor "output". A body that does not parse counts as an empty object, and
// `"error": false` is no error.
bool is_upstream_error_body(std::string_view body);
bool is_upstream_error_value(const core::json::Value& body);

// The message of a stream chunk that reports an error, or nothing for an ordinary chunk:
// an "error" member that is not null, `false`, a blank string or an empty object gives its
// "message" when that is a string, else its compact JSON text; without "error", a string
// "message" in a chunk that has no "choices" is the message.
std::optional<std::string> error_chunk_message(const core::json::Value& chunk);

}  // namespace vorn::adapters::common
