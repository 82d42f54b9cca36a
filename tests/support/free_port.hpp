#pragma once
// Loopback ports for tests that must name a port before something binds it.
//
// The ports are taken below the kernel's ephemeral range. A port the kernel hands out for
// bind(0) or for an outgoing connection is never one of them, so a port picked here and
// bound a moment later is not taken in between by the connections and listeners of the
// tests running beside this one. Within one process no port is given twice.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <fstream>
#include <random>

namespace vorn::test {

namespace free_port_detail {

// Whether nothing is bound to `port` on any local address (no SO_REUSEADDR: a port with
// connections still in TIME_WAIT counts as taken).
inline bool bindable(std::uint16_t port, bool ipv6) {
    int fd = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    int rc;
    if (ipv6) {
        int only = 1;
        ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &only, sizeof only);
        sockaddr_in6 a{};
        a.sin6_family = AF_INET6;
        a.sin6_addr = in6addr_loopback;
        a.sin6_port = htons(port);
        rc = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    } else {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_ANY);
        a.sin_port = htons(port);
        rc = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
    ::close(fd);
    return rc == 0;
}

// A port from bind(0), for a machine whose ephemeral range leaves no room below it.
inline std::uint16_t kernel_port(bool ipv6) {
    int fd = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return 0;
    sockaddr_storage a{};
    socklen_t len;
    if (ipv6) {
        auto* v6 = reinterpret_cast<sockaddr_in6*>(&a);
        v6->sin6_family = AF_INET6;
        v6->sin6_addr = in6addr_loopback;
        len = sizeof *v6;
    } else {
        auto* v4 = reinterpret_cast<sockaddr_in*>(&a);
        v4->sin_family = AF_INET;
        v4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        len = sizeof *v4;
    }
    std::uint16_t port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), len) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
        port = ntohs(ipv6 ? reinterpret_cast<sockaddr_in6*>(&a)->sin6_port : reinterpret_cast<sockaddr_in*>(&a)->sin_port);
    ::close(fd);
    return port;
}

inline constexpr unsigned lowest = 20000;

// The first port of the kernel's ephemeral range.
inline unsigned ephemeral_start() {
    std::ifstream in("/proc/sys/net/ipv4/ip_local_port_range");
    unsigned low = 0;
    if (!(in >> low)) low = 32768;
    return low;
}

}  // namespace free_port_detail

// A loopback port nothing is bound to right now (see above).
inline std::uint16_t free_port(bool ipv6 = false) {
    using namespace free_port_detail;
    static const unsigned end = ephemeral_start();
    if (end < lowest + 1000) return kernel_port(ipv6);
    const unsigned span = end - lowest;
    // Each process walks the range from its own random place.
    static std::atomic<unsigned> next{std::random_device{}() % span};
    for (unsigned tries = 0; tries < span; ++tries) {
        const auto port = static_cast<std::uint16_t>(lowest + next.fetch_add(1) % span);
        if (bindable(port, ipv6)) return port;
    }
    return kernel_port(ipv6);
}

}  // namespace vorn::test
