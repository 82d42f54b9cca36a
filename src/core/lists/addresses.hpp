#pragma once
// IPv4 address texts as the local-access views read them.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vorn::core::lists {

// Four decimal numbers 0-255 joined by ".", none with a leading zero (a lone "0" is fine),
// and nothing else; the four numbers, or nothing.
std::optional<std::array<std::uint8_t, 4>> parse_dotted_ipv4(std::string_view text);

// 10/8, 172.16/12 or 192.168/16.
bool is_private_ipv4(const std::array<std::uint8_t, 4>& a);
// The text reads as a dotted IPv4 address in a private range.
bool is_private_ipv4_text(std::string_view text);

// Stable: the private addresses first, each group in its found order.
void private_first(std::vector<std::string>& addresses);

}  // namespace vorn::core::lists
