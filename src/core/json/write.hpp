#pragma once
// The three JSON writers and the number and string forms they share.

#include <string>
#include <string_view>

#include "core/json/value.hpp"

namespace vorn::core::json {

enum class Style {
    Compact,  // no white space, members in insertion order (records, window results)
    Sorted,   // no white space, object keys in ascending byte order at every level
    Pretty,   // two spaces per level, ": ", one member per line, no trailing newline
};

std::string write(const Value& v, Style style = Style::Compact);
void write_to(std::string& out, const Value& v, Style style = Style::Compact);
inline std::string write_sorted(const Value& v) { return write(v, Style::Sorted); }
// The sorted text of a value read from a text of about `size_hint` bytes (plus what was added):
// room for that much is taken at once, so that a large text is not grown by doubling while its
// tree is still held.
std::string write_sorted_sized(const Value& v, std::size_t size_hint);
inline std::string write_pretty(const Value& v) { return write(v, Style::Pretty); }

// A JSON string literal with only the escapes of our writers.
void append_quoted(std::string& out, std::string_view s);
// The most bytes the literal of a text of `size` bytes takes (every byte written as \u00xx).
constexpr std::size_t quoted_size_bound(std::size_t size) { return 6 * size + 2; }
// Writes the literal of `s` at `out`, which has room for quoted_size_bound(s.size()) bytes, and
// gives the end of what was written.
char* write_quoted(char* out, std::string_view s);
std::string quoted(std::string_view s);

// Number texts: integers as they are; doubles in the shortest round-trip form, ".0" on whole
// values, plain decimal for 1e-5 <= |x| < 1e16 and exponent form outside; non-finite as null.
std::string format_f64(double v);
std::string format_f32(float v);
std::string format_number(const Number& n);

}  // namespace vorn::core::json
