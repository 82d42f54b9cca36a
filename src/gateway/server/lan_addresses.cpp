/*
 * Collects this machine's IPv4 addresses, leaving out loopback, link-local and the like, and picks
 * a preferred one from a list. The sources are passed in as functions: the interface list is asked
 * first, and the UDP probe only when that yields nothing usable. Texts are parsed to octets for
 * filtering, sorting and removing duplicates, then written back as text.
 */
#include "gateway/server/lan_addresses.hpp"

#include <algorithm>
#include <array>
#include <cstdint>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "core/lists/addresses.hpp"
#include "core/text/text.hpp"

namespace vorn::gateway {

namespace {

using Octets = std::array<std::uint8_t, 4>;

// Rejects the unspecified address, loopback, link-local (169.254.x.x) and multicast (first octet
// 224 to 239), none of which another host could use to reach this one.
bool excluded(const Octets& a) {
    if (a == Octets{0, 0, 0, 0}) return true;
    if (a[0] == 127) return true;
    if (a[0] == 169 && a[1] == 254) return true;
    return a[0] >= 224 && a[0] <= 239;
}

std::string dotted(const Octets& a) {
    return std::to_string(a[0]) + "." + std::to_string(a[1]) + "." + std::to_string(a[2]) + "." +
           std::to_string(a[3]);
}

std::vector<Octets> usable(const std::vector<std::string>& texts) {
    std::vector<Octets> out;
    for (const auto& t : texts) {
        auto a = core::lists::parse_dotted_ipv4(t);
        if (a && !excluded(*a)) out.push_back(*a);
    }
    return out;
}

std::string ipv4_text(const in_addr& addr) {
    char buf[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &addr, buf, sizeof buf);
    return buf;
}

std::vector<std::string> interface_ipv4_addresses() {
    std::vector<std::string> out;
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return out;
    for (ifaddrs* it = list; it; it = it->ifa_next) {
        // An interface may come without an address, so the null test must precede the read of its
        // family.
        if (!it->ifa_addr || it->ifa_addr->sa_family != AF_INET) continue;
        out.push_back(ipv4_text(reinterpret_cast<sockaddr_in*>(it->ifa_addr)->sin_addr));
    }
    freeifaddrs(list);
    return out;
}

// Connecting a UDP socket sends no packet; it makes the kernel choose a route and with it the
// local address, which `getsockname` reads back. The target therefore need not answer. A failing
// step gives none.
std::optional<std::string> udp_probe_address() {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::nullopt;
    std::optional<std::string> out;
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_addr.s_addr = htonl(INADDR_ANY);
    sockaddr_in target{};
    target.sin_family = AF_INET;
    target.sin_port = htons(80);
    inet_pton(AF_INET, "192.0.2.1", &target.sin_addr);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof any) == 0 &&
        ::connect(fd, reinterpret_cast<sockaddr*>(&target), sizeof target) == 0) {
        sockaddr_in local{};
        socklen_t len = sizeof local;
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) == 0 && local.sin_family == AF_INET)
            out = ipv4_text(local.sin_addr);
    }
    ::close(fd);
    return out;
}

}  // namespace

LanAddressSources system_lan_address_sources() { return {interface_ipv4_addresses, udp_probe_address}; }

std::vector<std::string> list_lan_addresses(const LanAddressSources& sources) {
    std::vector<Octets> found = sources.interfaces ? usable(sources.interfaces()) : std::vector<Octets>{};
    if (found.empty() && sources.fallback) {
        if (auto local = sources.fallback()) found = usable({*local});
    }
    std::sort(found.begin(), found.end());
    found.erase(std::unique(found.begin(), found.end()), found.end());
    std::vector<std::string> out;
    out.reserve(found.size());
    for (const auto& a : found) out.push_back(dotted(a));
    return out;
}

std::vector<std::string> list_lan_addresses() { return list_lan_addresses(system_lan_address_sources()); }

// The first private address wins even when others precede it; without one, the first non-blank
// entry is taken.
std::optional<std::string> preferred_lan_address(const std::vector<std::string>& addresses) {
    std::vector<std::string_view> texts;
    for (const auto& a : addresses) {
        std::string_view t = core::text::trim(a);
        if (!t.empty()) texts.push_back(t);
    }
    if (texts.empty()) return std::nullopt;
    for (auto t : texts)
        if (core::lists::is_private_ipv4_text(t)) return std::string(t);
    return std::string(texts.front());
}

}  // namespace vorn::gateway
