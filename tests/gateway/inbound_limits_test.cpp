// The gateway against hostile clients on a loopback port: the key decided on the head (a
// refused body is never read), router errors in the shape of the route group, and the body
// deadline on a keyed route.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>

#include "core/log/capture.hpp"
#include "gateway/server/server.hpp"
#include "support/gateway_fixture.hpp"

namespace gw = vorn::gateway;
using vorn::test::GatewayFixture;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// A blocking loopback socket for requests no client library would send.
class Raw {
public:
    explicit Raw(std::uint16_t port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    }
    ~Raw() { ::close(fd_); }
    Raw(const Raw&) = delete;
    Raw& operator=(const Raw&) = delete;

    bool send(std::string_view bytes) {
        while (!bytes.empty()) {
            auto n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (n <= 0) return false;
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
        return true;
    }
    // What arrives until the server closes, `marker` has arrived, or `limit` passes.
    std::string read(std::string_view marker = {}, std::chrono::milliseconds limit = 5000ms) {
        const auto until = Clock::now() + limit;
        while (marker.empty() || got_.find(marker) == std::string::npos) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
            if (left <= 0) break;
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
            char chunk[16384];
            auto n = ::recv(fd_, chunk, sizeof chunk, 0);
            if (n <= 0) {
                closed_ = true;
                break;
            }
            got_.append(chunk, static_cast<std::size_t>(n));
        }
        return got_;
    }
    bool connected() const { return connected_; }
    bool closed() const { return closed_; }

private:
    int fd_ = -1;
    bool connected_ = false;
    bool closed_ = false;
    std::string got_;
};

std::size_t resident_bytes() {
    std::ifstream statm("/proc/self/statm");
    std::size_t pages = 0, resident = 0;
    statm >> pages >> resident;
    return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

constexpr std::string_view anthropic_denied =
    R"({"error":{"message":"网关 API Key 无效或未提供","type":"api_error"},"type":"error"})";
constexpr std::string_view gateway_denied =
    R"({"error":{"code":401,"message":"网关 API Key 无效或未提供","type":"vorn_gateway_error"}})";

// A gateway that needs a key from every client: LAN access turned on in the running settings
// (the listener stays on loopback).
void require_key(GatewayFixture& g) {
    auto cfg = *gw::current_settings(g.state);
    cfg.allow_lan_access = true;
    cfg.gateway_client_api_key = "gw-secret-key-1";
    gw::apply_settings(g.state, cfg);
}

TEST(GatewayInbound, AKeylessBodyIsRefusedOnTheHeadAndNeverRead) {
    GatewayFixture g;
    ASSERT_TRUE(g.start().has_value());
    require_key(g);
    vorn::core::log::CaptureSink capture;

    constexpr std::size_t body_size = 60u * 1024u * 1024u;
    struct Case {
        std::string path;
        std::string_view denied;
    };
    const Case cases[] = {
        {"/v1/messages", anthropic_denied},
        {"/v1/chat/completions", gateway_denied},
        {"/v1/_vorn/notify", gateway_denied},
    };
    const std::size_t before = resident_bytes();
    for (const auto& c : cases) {
        Raw raw(g.port());
        ASSERT_TRUE(raw.connected());
        raw.send("POST " + c.path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: " +
                 std::to_string(body_size) + "\r\n\r\n{\"model\":\"");
        // The answer comes while the client still holds all but a few bytes of the body.
        std::string answer = raw.read(c.denied, 3000ms);
        EXPECT_TRUE(answer.starts_with("HTTP/1.1 401")) << c.path << ": " << answer;
        EXPECT_NE(answer.find(c.denied), std::string::npos) << c.path << ": " << answer;
        // Whatever is sent after it is dropped, and the connection ends.
        const std::string piece(1024 * 1024, 'x');
        for (int i = 0; i < 8 && raw.send(piece); ++i) {
        }
        raw.read({}, 4000ms);
        EXPECT_TRUE(raw.closed()) << c.path;
    }
    EXPECT_LT(resident_bytes(), before + body_size / 4) << "no refused body was held";
    auto counted = capture.find(vorn::core::log::Level::Warn, "inbound request denied");
    EXPECT_EQ(counted.size(), 2u) << "the two proxy routes log their refusals";
}

TEST(GatewayInbound, RouterErrorsAnswerInTheShapeOfTheRouteGroup) {
    GatewayFixture g;
    g.state->server_limits.body_timeout = 300ms;
    ASSERT_TRUE(g.start().has_value());

    struct Case {
        std::string name;
        std::string request;  // after "POST <path> HTTP/1.1\r\n"
        int status;
    };
    const Case cases[] = {
        {"a bad header line", "Host: 127.0.0.1\r\nbroken line\r\n\r\n", 400},
        {"conflicting lengths", "Host: 127.0.0.1\r\nContent-Length: 2\r\nContent-Length: 3\r\n\r\n{}", 400},
        {"a length with chunked", "Host: 127.0.0.1\r\nContent-Length: 2\r\nTransfer-Encoding: chunked\r\n\r\n", 400},
        {"an oversized head", "Host: 127.0.0.1\r\nX-Big: " + std::string(300 * 1024, 'a') + "\r\n\r\n", 431},
    };
    for (const auto& c : cases) {
        for (const std::string path : {"/v1/messages", "/v1/chat/completions"}) {
            Raw raw(g.port());
            raw.send("POST " + path + " HTTP/1.1\r\n" + c.request);
            std::string answer = raw.read();
            EXPECT_TRUE(answer.starts_with("HTTP/1.1 " + std::to_string(c.status))) << c.name << " " << path << ": "
                                                                                    << answer;
            const bool anthropic = path == "/v1/messages";
            const std::string shape = anthropic ? R"("type":"api_error"},"type":"error"})" : R"("type":"vorn_gateway_error")";
            EXPECT_NE(answer.find(shape), std::string::npos) << c.name << " " << path << ": " << answer;
        }
    }
    // A body that stops halfway on an OpenAI-compatible route: 408 in the gateway shape.
    Raw stalled(g.port());
    stalled.send("POST /v1/chat/completions HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 10\r\n\r\n{\"a\"");
    std::string answer = stalled.read({}, 3000ms);
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 408")) << answer;
    EXPECT_NE(answer.find(R"("code":408)"), std::string::npos) << answer;
    EXPECT_NE(answer.find("vorn_gateway_error"), std::string::npos) << answer;
}

}  // namespace
