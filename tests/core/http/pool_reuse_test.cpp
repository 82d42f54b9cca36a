// The keep-alive pool against an upstream that ends an idle connection on its own: closed
// (FIN), reset (RST) or written to unasked, a moment after its answer or together with it (the
// end then comes in with the answer's bytes, before they are read). A request never goes out on
// such a connection (or, reset behind the answer's bytes, it goes out on another one before any
// of it is sent), and the pool lets go of it without a request coming by.

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/http/client.hpp"
#include "core/runtime.hpp"
#include "support/loopback_socket.hpp"

namespace vorn::test {
namespace {

namespace core = vorn::core;
namespace http = vorn::core::http;
using namespace std::chrono_literals;

template <class F>
bool eventually(F done, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (done()) return true;
        std::this_thread::sleep_for(2ms);
    }
    return done();
}

// What the upstream does to a connection once it has answered its first request.
enum class Ending { Close, Reset, StrayBytes };

// A loopback upstream on blocking sockets, a thread per connection. Every answer carries the
// number of the connection it went out on; after a connection's first answer the upstream ends
// it as told, then counts the ending done.
class EndingUpstream {
public:
    EndingUpstream(Ending ending, bool with_answer) : ending_(ending), with_answer_(with_answer) {
        acceptor_ = std::thread([this] { accept_loop(); });
    }
    ~EndingUpstream() {
        stopping_ = true;
        acceptor_.join();
        for (auto& t : connections_) t.join();
    }

    std::string url() const { return "http://127.0.0.1:" + std::to_string(listener_.port()) + "/x"; }
    std::size_t requests() const { return requests_.load(); }
    // Waits until `n` connections have been ended.
    bool wait_ended(std::size_t n) {
        std::unique_lock lock(mutex_);
        return ended_cv_.wait_for(lock, 5s, [&] { return ended_ >= n; });
    }

private:
    void accept_loop() {
        for (std::size_t number = 1;; ++number) {
            pollfd p{listener_.fd(), POLLIN, 0};
            while (!stopping_ && ::poll(&p, 1, 50) == 0) {
            }
            if (stopping_) return;
            int fd = ::accept(listener_.fd(), nullptr, nullptr);
            if (fd < 0) return;
            connections_.emplace_back([this, fd, number] { serve(fd, number); });
        }
    }

    // Reads one request head and its body (by its Content-Length); false when the peer left.
    bool read_request(int fd, std::string& pending) {
        for (;;) {
            const auto end = pending.find("\r\n\r\n");
            if (end != std::string::npos) {
                std::size_t length = 0;
                const auto at = pending.find("Content-Length: ");
                if (at != std::string::npos && at < end) length = std::stoul(pending.substr(at + 16));
                if (pending.size() >= end + 4 + length) {
                    pending.erase(0, end + 4 + length);
                    return true;
                }
            }
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 100) == 0) {
                if (stopping_) return false;
                continue;
            }
            char buf[4096];
            const auto n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0) return false;
            pending.append(buf, static_cast<std::size_t>(n));
        }
    }

    void serve(int fd, std::size_t number) {
        std::string pending;
        bool first = true;
        while (read_request(fd, pending)) {
            ++requests_;
            const std::string body = "connection " + std::to_string(number);
            const std::string answer =
                "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
            ::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
            if (!first) continue;
            first = false;
            // The answer is out: the client may take the connection back into its pool at any
            // moment now, before or after the ending below reaches it.
            if (!with_answer_) std::this_thread::sleep_for(2ms);
            if (ending_ == Ending::Close) {
                ::close(std::exchange(fd, -1));
            } else if (ending_ == Ending::Reset) {
                linger hard{1, 0};
                ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
                ::close(std::exchange(fd, -1));
            } else {
                const std::string stray = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nstray";
                ::send(fd, stray.data(), stray.size(), MSG_NOSIGNAL);
            }
            {
                std::lock_guard lock(mutex_);
                ++ended_;
            }
            ended_cv_.notify_all();
            if (fd < 0) return;
        }
        ::close(fd);
    }

    const Ending ending_;
    const bool with_answer_;
    PortHolder listener_;
    std::atomic<bool> stopping_{false};
    std::atomic<std::size_t> requests_{0};
    std::thread acceptor_;
    std::vector<std::thread> connections_;
    std::mutex mutex_;
    std::condition_variable ended_cv_;
    std::size_t ended_ = 0;
};

struct Case {
    const char* name;
    Ending ending;
    bool with_answer;
};

const std::vector<Case> cases{
    {"closed", Ending::Close, false},
    {"reset", Ending::Reset, false},
    {"stray bytes", Ending::StrayBytes, false},
    {"closed with the answer", Ending::Close, true},
    {"reset with the answer", Ending::Reset, true},
    {"stray bytes with the answer", Ending::StrayBytes, true},
};

class PoolReuseTest : public ::testing::Test {
protected:
    void SetUp() override { runtime.start(); }
    void TearDown() override {
        runtime.stop();
        runtime.join();
    }

    http::ClientResult<http::ClientResponse> get(http::Client& client, const std::string& url) {
        http::ClientRequest r;
        r.url = url;
        return runtime.block_on(client.fetch(std::move(r)));
    }

    core::Runtime runtime{2, 1};
};

// Each connection is ended by the upstream right after its first answer, and the next request
// is sent at once: whether or not the pool has seen the ending yet, the request goes out on a
// new connection, once, and gets that connection's answer.
TEST_F(PoolReuseTest, ARequestRightAfterTheUpstreamEndedTheConnectionGoesOutOnANewOne) {
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EndingUpstream upstream(c.ending, c.with_answer);
        http::Client client(runtime);
        constexpr std::size_t rounds = 15;
        for (std::size_t i = 1; i <= rounds; ++i) {
            auto res = get(client, upstream.url());
            ASSERT_TRUE(res) << "request " << i << ": " << res.error().message;
            EXPECT_EQ(res->body, "connection " + std::to_string(i)) << "request " << i;
            ASSERT_TRUE(upstream.wait_ended(i));
        }
        EXPECT_EQ(client.connections_opened(), rounds);
        EXPECT_EQ(upstream.requests(), rounds) << "a request was sent twice";
    }
}

// Ended while idle, the connection leaves the pool without a request coming by.
TEST_F(PoolReuseTest, AConnectionTheUpstreamEndsWhileIdleLeavesThePool) {
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EndingUpstream upstream(c.ending, c.with_answer);
        http::Client client(runtime);
        auto res = get(client, upstream.url());
        ASSERT_TRUE(res) << res.error().message;
        EXPECT_EQ(res->body, "connection 1");
        ASSERT_TRUE(upstream.wait_ended(1));
        EXPECT_TRUE(eventually([&] { return client.idle_connections() == 0; }, 3s));
        auto next = get(client, upstream.url());
        ASSERT_TRUE(next) << next.error().message;
        EXPECT_EQ(next->body, "connection 2");
        EXPECT_EQ(upstream.requests(), 2u);
    }
}

}  // namespace
}  // namespace vorn::test
