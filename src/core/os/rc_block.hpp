#pragma once
// The marked block in a shell start-up file, edited as lines.
//
// A block is a line "# >>> vorn >>>" up to the next line "# <<< vorn <<<" (each compared
// without a trailing CR, so a block in a file with CR LF line ends is found too). A block owns
// its lines with their own line ends; a block that closes the file without a final line end
// also owns the one line feed before it (the one an append to a file without a final line end
// adds). Every other byte belongs to the user and is kept exactly: line ends of either kind,
// blank lines, and the file's final line end or the lack of one.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace vorn::core::os {

inline constexpr std::string_view kRcBlockBegin = "# >>> vorn >>>";
inline constexpr std::string_view kRcBlockEnd = "# <<< vorn <<<";

struct RcBlockSpan {
    std::size_t begin = 0, end = 0;  // [begin, end): the bytes the block owns
};

// The complete blocks of `text`, in order (a begin line without its end line is no block).
std::vector<RcBlockSpan> find_rc_blocks(std::string_view text);

// `text` without any of its blocks.
std::string without_rc_blocks(std::string_view text);

// `text` with every block taken out and `block` (its lines, each ending in LF) appended as the
// last lines. A file without a final line end keeps lacking one: the block then comes after
// an added line feed and its own last line end is left off. An empty `text` becomes `block`.
std::string with_rc_block(std::string_view text, std::string_view block);

// Whether `text` holds exactly one block whose lines are those of `block` (line ends aside),
// so there is nothing to change.
bool holds_rc_block(std::string_view text, std::string_view block);

}  // namespace vorn::core::os
