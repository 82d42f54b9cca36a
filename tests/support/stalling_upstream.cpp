#include "support/stalling_upstream.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <stdexcept>
#include <string_view>

namespace vorn::test {

namespace {

constexpr std::string_view event_head =
    "HTTP/1.1 200 OK\r\ncontent-type: text/event-stream\r\ncache-control: no-cache\r\n"
    "transfer-encoding: chunked\r\n\r\n";
constexpr std::string_view first_event =
    R"(data: {"choices":[{"delta":{"content":"first"},"index":0}],"model":"up-model","object":"chat.completion.chunk"})"
    "\n\n";
constexpr std::string_view short_head =
    "HTTP/1.1 200 OK\r\ncontent-type: application/json\r\ncontent-length: 100000\r\n\r\n";
constexpr std::string_view short_body = R"({"id":"x","object")";  // 18 bytes of a body of 100000
constexpr std::string_view slow_head_start = "HTTP/1.1 200 OK\r\n";
constexpr std::string_view slow_head_line = "x-slow: y\r\n";

bool send_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        auto n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// Waits up to `wait` for the peer; false once it has closed the connection (or it failed).
bool peer_still_there(int fd, std::chrono::milliseconds wait) {
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(wait.count()));
    if (ready <= 0) return ready == 0;
    char byte;
    return ::recv(fd, &byte, 1, MSG_DONTWAIT) > 0;
}

std::size_t content_length(std::string_view head) {
    std::string lower(head);
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    const auto at = lower.find("\r\ncontent-length:");
    if (at == std::string::npos) return 0;
    std::size_t pos = at + 17;
    while (pos < lower.size() && lower[pos] == ' ') ++pos;
    std::size_t n = 0;
    while (pos < lower.size() && std::isdigit(static_cast<unsigned char>(lower[pos]))) n = n * 10 + (lower[pos++] - '0');
    return n;
}

// Reads one request (head and body); false when the connection ended first.
bool read_request(int fd, const std::atomic<bool>& stopping) {
    std::string got;
    std::size_t need = std::string::npos;
    char buf[8192];
    while (!stopping.load()) {
        if (need == std::string::npos) {
            const auto end = got.find("\r\n\r\n");
            if (end != std::string::npos) need = end + 4 + content_length(std::string_view(got).substr(0, end + 2));
        }
        if (need != std::string::npos && got.size() >= need) return true;
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 20) <= 0) continue;
        auto n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) return false;
        got.append(buf, static_cast<std::size_t>(n));
    }
    return false;
}

}  // namespace

StallingUpstream::StallingUpstream(Stall how, std::chrono::milliseconds byte_gap) : how_(how), byte_gap_(byte_gap) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listen_fd_, 64) != 0)
        throw std::runtime_error("stalling upstream cannot listen");
    socklen_t len = sizeof addr;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    acceptor_ = std::thread([this] { accept_loop(); });
}

StallingUpstream::~StallingUpstream() {
    stopping_ = true;
    acceptor_.join();
    std::vector<std::thread> workers;
    {
        std::lock_guard lock(mutex_);
        workers.swap(workers_);
    }
    for (auto& w : workers) w.join();
    ::close(listen_fd_);
}

std::string StallingUpstream::origin() const { return "http://127.0.0.1:" + std::to_string(port_); }

void StallingUpstream::accept_loop() {
    while (!stopping_.load()) {
        pollfd p{listen_fd_, POLLIN, 0};
        if (::poll(&p, 1, 20) <= 0) continue;
        const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        std::lock_guard lock(mutex_);
        workers_.emplace_back([this, fd] { serve(fd); });
    }
}

void StallingUpstream::serve(int fd) {
    ++open_;
    constexpr auto tick = std::chrono::milliseconds(20);
    if (read_request(fd, stopping_)) {
        ++requests_;
        bool there = true;
        switch (how_) {
            case Stall::NeverAnswers:
                break;
            case Stall::EventThenSilence: {
                char size[16];
                const int n = std::snprintf(size, sizeof size, "%zx\r\n", first_event.size());
                there = send_all(fd, event_head) && send_all(fd, std::string_view(size, static_cast<std::size_t>(n))) &&
                        send_all(fd, first_event) && send_all(fd, "\r\n");
                break;
            }
            case Stall::ShortBody:
                there = send_all(fd, short_head) && send_all(fd, short_body);
                break;
            case Stall::TricklingBody: {
                there = send_all(fd, short_head);
                // The body's 100000 bytes would take over half an hour at 20 ms a byte.
                for (std::size_t i = 0; there && !stopping_.load(); ++i) {
                    const char byte = i < short_body.size() ? short_body[i] : ' ';
                    there = peer_still_there(fd, byte_gap_) && send_all(fd, std::string_view(&byte, 1));
                }
                break;
            }
            case Stall::SlowHead: {
                there = send_all(fd, slow_head_start);
                for (std::size_t i = 0; there && !stopping_.load(); ++i) {
                    there = peer_still_there(fd, byte_gap_) &&
                            send_all(fd, slow_head_line.substr(i % slow_head_line.size(), 1));
                }
                break;
            }
        }
        while (there && !stopping_.load()) there = peer_still_there(fd, tick);
    }
    ::close(fd);
    --open_;
}

}  // namespace vorn::test
