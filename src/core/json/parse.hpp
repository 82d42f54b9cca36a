#pragma once
// Whole-text JSON parsing with positions and exact error texts.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/json/value.hpp"
#include "core/result.hpp"

namespace vorn::core::json {

inline constexpr int max_depth = 128;

// Line and column as error texts give them: both from 1 for a character; a column of 0 means
// "before the first character of the line" (end of input right after a line feed).
struct Position {
    std::uint32_t line = 1;
    std::uint32_t column = 0;
    bool operator==(const Position&) const = default;
};

// The position that error texts report for a byte offset: the line holding the byte before
// `offset`, and the column of that byte (so the offending character at index i is reported
// as column i+1 when the caller passes i+1).
Position position_at(std::string_view text, std::size_t offset);

struct ParseError {
    std::string message;  // "expected `:`", "trailing characters", ...
    Position position;
    std::size_t offset = 0;
    // "<message> at line L column C"
    [[nodiscard]] std::string text() const;
};

// The double a number text of the JSON grammar reads as (an underflow reads as zero), or why it
// is refused: "number out of range" for an overflow.
std::expected<double, const char*> number_as_double(std::string_view text);
// Whether the parser takes a number text of the JSON grammar: every reader that checks a text
// without parsing it asks this, so it accepts exactly what the parser accepts.
bool number_in_range(std::string_view text);

// Parses exactly one JSON value (white space: space, tab, LF, CR around it).
std::expected<Value, ParseError> parse(std::string_view text);
// The same with a tighter nesting limit: opening level `depth_limit + 1` fails with
// "recursion limit exceeded" (the outermost array or object is level 1).
std::expected<Value, ParseError> parse(std::string_view text, int depth_limit);

// The same, with the error as an `Error` whose message is ParseError::text().
Result<Value> parse_value(std::string_view text);

}  // namespace vorn::core::json
