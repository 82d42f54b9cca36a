#pragma once
// One HTTP exchange over a plain TCP connection of its own, for tests that need the raw answer
// or a chosen local address.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace vorn::test {

// Sends `request` as it is to `to`:`port` (IPv4 text), binding the local address `from` first
// when given, and reads until the server closes the connection (each read waits at most
// `read_limit_s` seconds). The raw answer; empty when the connection was not made.
inline std::string raw_http_exchange(const std::string& to, std::uint16_t port, std::string_view request,
                                     const std::string& from = {}, long read_limit_s = 20) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return {};
    timeval tv{read_limit_s, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    sockaddr_in remote{};
    remote.sin_family = AF_INET;
    remote.sin_port = htons(port);
    std::string out;
    const bool bound = from.empty() || (::inet_pton(AF_INET, from.c_str(), &local.sin_addr) == 1 &&
                                        ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0);
    if (bound && ::inet_pton(AF_INET, to.c_str(), &remote.sin_addr) == 1 &&
        ::connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof remote) == 0) {
        ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
        char chunk[4096];
        for (;;) {
            auto n = ::recv(fd, chunk, sizeof chunk, 0);
            if (n <= 0) break;
            out.append(chunk, static_cast<std::size_t>(n));
        }
    }
    ::close(fd);
    return out;
}

// The body of a raw answer (after the head); empty without one.
inline std::string raw_http_body(const std::string& raw) {
    auto at = raw.find("\r\n\r\n");
    return at == std::string::npos ? std::string() : raw.substr(at + 4);
}

}  // namespace vorn::test
