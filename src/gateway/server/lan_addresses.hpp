#pragma once
// The machine's LAN addresses: the one list every local-access view and `vorn-cli` shows,
// and the address picked from it for other devices.

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace vorn::gateway {

// Where the addresses come from; tests inject both.
struct LanAddressSources {
    // The IPv4 addresses of the network interfaces, as texts.
    std::function<std::vector<std::string>()> interfaces;
    // The local address of a UDP socket connected to a public address (nothing is sent);
    // nothing when the connect fails.
    std::function<std::optional<std::string>()> fallback;
};

// The interfaces through getifaddrs; the fallback connects a UDP socket to 192.0.2.1:80.
LanAddressSources system_lan_address_sources();

// The IPv4 addresses without 0.0.0.0, 127/8, 169.254/16 and 224/4, each once, in ascending
// numeric order. When the interfaces leave nothing, the fallback's address under the same
// rules. May be empty; never fails.
std::vector<std::string> list_lan_addresses(const LanAddressSources& sources);
std::vector<std::string> list_lan_addresses();

// The first address (texts trimmed, blank ones dropped) that is a dotted IPv4 address in a
// private range; else the first text; nothing for an empty list.
std::optional<std::string> preferred_lan_address(const std::vector<std::string>& addresses);

}  // namespace vorn::gateway
