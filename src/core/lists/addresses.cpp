/*
 * Parses dotted IPv4 texts strictly and uses the result to bring private addresses to the front of
 * a list. A text that does not parse counts as not private, so private_first keeps it in the
 * second group instead of dropping it.
 */
#include "core/lists/addresses.hpp"

#include <algorithm>

namespace vorn::core::lists {

std::optional<std::array<std::uint8_t, 4>> parse_dotted_ipv4(std::string_view text) {
    std::array<std::uint8_t, 4> out{};
    std::size_t pos = 0;
    for (std::size_t part = 0; part < 4; ++part) {
        if (part > 0) {
            if (pos >= text.size() || text[pos] != '.') return std::nullopt;
            ++pos;
        }
        std::size_t start = pos;
        unsigned value = 0;
        // Stopping after three digits keeps value at 999 or less; a fourth digit stays unread and
        // fails the next dot test or the end test.
        while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9' && pos - start < 3) {
            value = value * 10 + static_cast<unsigned>(text[pos] - '0');
            ++pos;
        }
        const std::size_t digits = pos - start;
        if (digits == 0 || value > 255) return std::nullopt;
        if (digits > 1 && text[start] == '0') return std::nullopt;
        out[part] = static_cast<std::uint8_t>(value);
    }
    if (pos != text.size()) return std::nullopt;
    return out;
}

bool is_private_ipv4(const std::array<std::uint8_t, 4>& a) {
    return a[0] == 10 || (a[0] == 172 && a[1] >= 16 && a[1] <= 31) || (a[0] == 192 && a[1] == 168);
}

bool is_private_ipv4_text(std::string_view text) {
    auto a = parse_dotted_ipv4(text);
    return a && is_private_ipv4(*a);
}

void private_first(std::vector<std::string>& addresses) {
    std::stable_partition(addresses.begin(), addresses.end(),
                          [](const std::string& a) { return is_private_ipv4_text(a); });
}

}  // namespace vorn::core::lists
