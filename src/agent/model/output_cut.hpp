#pragma once
// Cutting a command's output to a number of characters (Unicode scalar values): the head and
// the tail are kept around a marker that says how much was left out and how to read on.

#include <cstdint>
#include <string>
#include <string_view>

namespace vorn::agent {

struct CutText {
    std::string text;
    bool truncated = false;
};

// The text itself when it has at most `max_chars` characters; else its first ⌊2b/3⌋ and last
// b − ⌊2b/3⌋ (at least 16) characters, b = max(max_chars − 280, 64), around the marker
// "\n\n…[omitted ~N chars / ~L lines]…\n…". L counts the lines of the whole text.
CutText truncate_output(std::string_view text, std::size_t max_chars);

// The same cut when only the text's start and end are at hand: `head` and `tail` are the first
// and last bytes of a text of `total_chars` characters and `total_lines` lines whose middle was
// dropped before it reached us (head and tail must each hold at least the characters kept).
CutText truncate_output_parts(std::string_view head, std::string_view tail, std::uint64_t total_chars,
                              std::uint64_t total_lines, std::size_t max_chars);

// The number of lines: line feeds, plus one when the text does not end with one (0 when empty).
std::uint64_t count_lines(std::string_view text);

}  // namespace vorn::agent
