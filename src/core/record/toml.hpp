#pragma once
// TOML text and the JSON values the record codec reads and writes: reading through toml++ with
// source regions, our ordered writer, and the error block a failed TOML read shows.

#include <cstdint>
#include <string>
#include <string_view>

#include "core/json/value.hpp"
#include "core/result.hpp"

namespace vorn::core::record {

// Parses TOML text into a JSON value whose source regions point into `text` (tables become
// objects in document order; dates and times become their RFC 3339 text). Errors start with
// "TOML parse error at line ".
Result<json::Value> parse_toml_text(std::string_view text);

// TOML text of a JSON value (objects as tables in member order, plain keys before sub-tables
// and arrays of tables, nulls left out, floats with ".0").
std::string write_toml_value(const json::Value& v);

// The error block of a TOML read: "TOML parse error at line L, column C", the line with a
// caret under the span, then the message.
std::string toml_error_block(std::string_view text, std::uint32_t begin, std::uint32_t end, std::string_view message);

}  // namespace vorn::core::record
