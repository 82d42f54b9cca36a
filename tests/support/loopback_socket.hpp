#pragma once
// A blocking loopback socket for tests whose clients misbehave on purpose (requests no client
// library would send, stalls, bodies that stop), the resident memory of the test process and its
// sockets the far end has closed.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

namespace vorn::test {

// A listening socket on 127.0.0.1 with a port from the kernel, for tests that check that
// nothing connects to it; `fd` is -1 when it could not be made.
struct LoopbackListener {
    int fd = -1;
    std::uint16_t port = 0;
};
inline LoopbackListener listen_on_loopback(int type_flags = 0) {
    LoopbackListener out;
    const int fd = ::socket(AF_INET, SOCK_STREAM | type_flags, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 8) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        if (fd >= 0) ::close(fd);
        return out;
    }
    out.fd = fd;
    out.port = ntohs(addr.sin_port);
    return out;
}

// A blocking loopback socket for clients that misbehave on purpose.
class LoopbackSocket {
public:
    explicit LoopbackSocket(std::uint16_t port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
        started = std::chrono::steady_clock::now();
    }
    ~LoopbackSocket() {
        if (fd_ >= 0) ::close(fd_);
    }
    LoopbackSocket(const LoopbackSocket&) = delete;
    LoopbackSocket& operator=(const LoopbackSocket&) = delete;

    bool connected() const { return connected_; }
    bool send(std::string_view bytes) {
        while (!bytes.empty()) {
            auto n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (n <= 0) return false;
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
        return true;
    }
    // Reads until the server closes (or `limit` passes): what arrived, and whether it closed.
    struct Ending {
        std::string bytes;
        bool closed = false;
        std::chrono::steady_clock::time_point at;
    };
    Ending read_to_close(std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
        Ending out;
        const auto until = std::chrono::steady_clock::now() + limit;
        out.bytes = std::move(pending_);
        for (;;) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count();
            if (left <= 0) break;
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
            char chunk[16384];
            auto n = ::recv(fd_, chunk, sizeof chunk, 0);
            if (n > 0) {
                out.bytes.append(chunk, static_cast<std::size_t>(n));
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            out.closed = true;  // an orderly close or a reset
            break;
        }
        out.at = std::chrono::steady_clock::now();
        return out;
    }
    // Reads until `marker` arrived (or `limit` passed).
    std::string read_until(std::string_view marker, std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
        const auto until = std::chrono::steady_clock::now() + limit;
        while (pending_.find(marker) == std::string::npos) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count();
            if (left <= 0) break;
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
            char chunk[16384];
            auto n = ::recv(fd_, chunk, sizeof chunk, 0);
            if (n <= 0) break;
            pending_.append(chunk, static_cast<std::size_t>(n));
        }
        std::string out = pending_;
        pending_.clear();
        return out;
    }
    int fd() const { return fd_; }

    std::chrono::steady_clock::time_point started;

private:
    int fd_ = -1;
    bool connected_ = false;
    std::string pending_;
};

// Resident memory of this process, in bytes.
inline std::size_t resident_bytes() {
    std::ifstream statm("/proc/self/statm");
    std::size_t pages = 0, resident = 0;
    statm >> pages >> resident;
    return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

// A TCP listener on 127.0.0.1 (a given port, or a free one) that accepts nothing.
class PortHolder {
public:
    explicit PortHolder(std::uint16_t port = 0) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        int one = 1;
        ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 4) != 0) {
            ::close(fd_);
            fd_ = -1;
            return;
        }
        socklen_t len = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
    }
    ~PortHolder() { release(); }
    PortHolder(const PortHolder&) = delete;
    PortHolder& operator=(const PortHolder&) = delete;
    void release() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    [[nodiscard]] bool ok() const { return fd_ >= 0; }
    [[nodiscard]] std::uint16_t port() const { return port_; }
    // The listening socket, for a test that accepts on it itself.
    [[nodiscard]] int fd() const { return fd_; }

private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
};

// The sockets of this process connected to `port` that the far end has closed while this end
// still holds them (CLOSE-WAIT).
inline std::size_t half_closed_to(std::uint16_t port) {
    std::size_t n = 0;
    for (const char* table : {"/proc/self/net/tcp", "/proc/self/net/tcp6"}) {
        std::ifstream in(table);
        std::string line;
        std::getline(in, line);  // the column names
        while (std::getline(in, line)) {
            std::istringstream row(line);
            std::string slot, local, remote, state;
            row >> slot >> local >> remote >> state;
            const auto colon = remote.rfind(':');
            if (colon == std::string::npos || state != "08") continue;
            if (std::stoul(remote.substr(colon + 1), nullptr, 16) == port) ++n;
        }
    }
    return n;
}

}  // namespace vorn::test
