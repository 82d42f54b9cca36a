/*
 * Copies the text byte by byte, closing and reopening the quotes around each apostrophe it meets.
 */
#include "core/text/shell_quote.hpp"

namespace vorn::core::text {

std::string shell_single_quote(std::string_view s) {
    std::string out;
    out.reserve(s.size() + 2);
    out += '\'';
    for (char c : s) {
        if (c == '\'') out += "'\\''";
        else out += c;
    }
    out += '\'';
    return out;
}

}  // namespace vorn::core::text
