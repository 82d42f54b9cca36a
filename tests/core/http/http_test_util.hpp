#pragma once
// Shared bits of the HTTP tests: a runtime with a client, and a raw loopback socket for
// requests the client would not send.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "core/http/client.hpp"
#include "core/http/server.hpp"
#include "core/runtime.hpp"

namespace vorn::test {

namespace core = vorn::core;
namespace http = vorn::core::http;
namespace asio = boost::asio;
using namespace std::chrono_literals;

class HttpTest : public ::testing::Test {
protected:
    void SetUp() override {
        runtime.start();
        client = std::make_unique<http::Client>(runtime);
    }
    void TearDown() override {
        client.reset();
        server.reset();
        runtime.stop();
        runtime.join();
    }

    std::uint16_t serve(http::Router router, http::ServerOptions options = {}) {
        server = std::make_unique<http::Server>(runtime, std::move(router), std::move(options));
        auto port = server->start("127.0.0.1", 0);
        EXPECT_TRUE(port.has_value());
        return port ? *port : 0;
    }

    std::string url(std::string_view target) const {
        return "http://127.0.0.1:" + std::to_string(server->port()) + std::string(target);
    }

    http::ClientResult<http::ClientResponse> fetch(http::ClientRequest request) {
        return runtime.block_on(client->fetch(std::move(request)));
    }
    http::ClientResult<http::ClientResponse> get(std::string_view target) {
        http::ClientRequest r;
        r.url = url(target);
        return fetch(std::move(r));
    }

    core::Runtime runtime{2, 1};
    std::unique_ptr<http::Server> server;
    std::unique_ptr<http::Client> client;
};

// A blocking loopback connection with a receive time-out, for hand-written requests.
class RawConnection {
public:
    explicit RawConnection(std::uint16_t port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        timeval tv{2, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    }
    ~RawConnection() {
        if (fd_ >= 0) ::close(fd_);
    }
    RawConnection(const RawConnection&) = delete;
    RawConnection& operator=(const RawConnection&) = delete;

    bool connected() const { return connected_; }
    void send(std::string_view bytes) {
        while (!bytes.empty()) {
            auto n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (n <= 0) return;
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
    }
    // Reads until `marker` has been seen (or the peer closed, or 2 s passed).
    std::string read_until(std::string_view marker) {
        // Only the bytes that came since the last look are searched (large answers stay cheap).
        std::size_t from = 0;
        while (buffer_.find(marker, from) == std::string::npos) {
            from = buffer_.size() >= marker.size() ? buffer_.size() - marker.size() + 1 : 0;
            char chunk[64 * 1024];
            auto n = ::recv(fd_, chunk, sizeof chunk, 0);
            if (n <= 0) {
                timed_out_ = n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
                break;
            }
            buffer_.append(chunk, static_cast<std::size_t>(n));
        }
        return buffer_;
    }
    // Reads until `n` bytes have come in all (or the peer closed, or 2 s passed).
    std::string read_at_least(std::size_t n) {
        while (buffer_.size() < n) {
            char chunk[64 * 1024];
            auto got = ::recv(fd_, chunk, sizeof chunk, 0);
            if (got <= 0) {
                timed_out_ = got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
                break;
            }
            buffer_.append(chunk, static_cast<std::size_t>(got));
        }
        return buffer_;
    }
    std::string read_all() { return read_until(std::string_view("\x01\x02\x03never", 8)); }
    // Whether the last read ended because 2 s passed, not because the peer closed or reset.
    bool timed_out() const { return timed_out_; }
    void close() {
        ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_ = -1;
    bool connected_ = false;
    bool timed_out_ = false;
    std::string buffer_;
};

// Polls `cond` until it holds or `limit` passes.
template <class F>
bool eventually(F cond, std::chrono::milliseconds limit = 3000ms) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
        if (cond()) return true;
        std::this_thread::sleep_for(5ms);
    }
    return cond();
}

}  // namespace vorn::test
