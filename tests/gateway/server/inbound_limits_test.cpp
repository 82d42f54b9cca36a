// The gateway against hostile clients on a loopback port: the key decided on the head (a
// refused body is never read), router errors in the shape of the route group, and the body
// deadline on a keyed route, a messages body that cannot be read, and a server that ends on its
// own.

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "core/log/capture.hpp"
#include "gateway/server/server.hpp"
#include "support/gateway_fixture.hpp"
#include "support/loopback_socket.hpp"

namespace gw = vorn::gateway;
using vorn::test::GatewayFixture;
using vorn::test::LoopbackSocket;
using vorn::test::resident_bytes;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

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
        LoopbackSocket raw(g.port());
        ASSERT_TRUE(raw.connected());
        raw.send("POST " + c.path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: " +
                 std::to_string(body_size) + "\r\n\r\n{\"model\":\"");
        // The answer comes while the client still holds all but a few bytes of the body.
        std::string answer = raw.read_until(c.denied, 3000ms);
        EXPECT_TRUE(answer.starts_with("HTTP/1.1 401")) << c.path << ": " << answer;
        EXPECT_NE(answer.find(c.denied), std::string::npos) << c.path << ": " << answer;
        // Whatever is sent after it is dropped, and the connection ends.
        const std::string piece(1024 * 1024, 'x');
        for (int i = 0; i < 8 && raw.send(piece); ++i) {
        }
        EXPECT_TRUE(raw.read_to_close(4000ms).closed) << c.path;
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
            LoopbackSocket raw(g.port());
            raw.send("POST " + path + " HTTP/1.1\r\n" + c.request);
            std::string answer = raw.read_to_close().bytes;
            EXPECT_TRUE(answer.starts_with("HTTP/1.1 " + std::to_string(c.status))) << c.name << " " << path << ": "
                                                                                    << answer;
            const bool anthropic = path == "/v1/messages";
            const std::string shape = anthropic ? R"("type":"api_error"},"type":"error"})" : R"("type":"vorn_gateway_error")";
            EXPECT_NE(answer.find(shape), std::string::npos) << c.name << " " << path << ": " << answer;
        }
    }
    // A body that stops halfway on an OpenAI-compatible route: 408 in the gateway shape.
    LoopbackSocket stalled(g.port());
    stalled.send("POST /v1/chat/completions HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 10\r\n\r\n{\"a\"");
    std::string answer = stalled.read_to_close(3000ms).bytes;
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 408")) << answer;
    EXPECT_NE(answer.find(R"("code":408)"), std::string::npos) << answer;
    EXPECT_NE(answer.find("vorn_gateway_error"), std::string::npos) << answer;
}

}  // namespace

namespace {

constexpr std::string_view body_unreadable =
    R"({"error":{"message":"请求体读取失败","type":"api_error"},"type":"error"})";

// A messages body that cannot be read for a reason other than its size: exactly the 400 of the
// Anthropic shape, the ERROR event, nothing left active and nothing in the traffic statistics.
TEST(GatewayInbound, AnUnreadableMessagesBodyGetsTheAnthropic400) {
    GatewayFixture g;
    g.state->server_limits.body_timeout = 300ms;
    ASSERT_TRUE(g.start().has_value());
    vorn::core::log::CaptureSink capture;

    const std::string head = "POST /v1/messages HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: claude-cli/1.0\r\n";
    struct Case {
        std::string name;
        std::string request;
        std::string_view error;  // in the logged error
    };
    const Case cases[] = {
        {"a broken chunk size", head + "Transfer-Encoding: chunked\r\n\r\n5\r\n{\"a\":\r\nzz\r\n", ""},
        {"a body that stops halfway", head + "Content-Length: 100\r\n\r\n{\"model\":\"c\"", "no request body bytes"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::size_t errors_before = capture.find(vorn::core::log::Level::Error, "读取 Anthropic 请求体失败").size();
        LoopbackSocket raw(g.port());
        ASSERT_TRUE(raw.send(c.request));
        auto ended = raw.read_to_close(3000ms);
        EXPECT_TRUE(ended.closed);
        const std::string& answer = ended.bytes;
        EXPECT_TRUE(answer.starts_with("HTTP/1.1 400")) << answer;
        const auto split = answer.find("\r\n\r\n");
        ASSERT_NE(split, std::string::npos) << answer;
        EXPECT_EQ(answer.substr(split + 4), body_unreadable);

        auto errors = capture.find(vorn::core::log::Level::Error, "读取 Anthropic 请求体失败");
        ASSERT_EQ(errors.size(), errors_before + 1);
        const auto& e = errors.back();
        EXPECT_EQ(std::get<std::string>(*e.field("request_id")), "-");
        EXPECT_EQ(std::get<std::string>(*e.field("client")), "claude-cli/1.0");
        EXPECT_NE(std::get<std::string>(*e.field("error")).find(c.error), std::string::npos);
        EXPECT_EQ(g.state->records.active_requests.load(), 0u);
        EXPECT_EQ(gw::traffic_view(g.state).total_requests, 0u);
    }

    // A body over the limit is still refused for its size.
    LoopbackSocket big(g.port());
    big.send(head + "Content-Length: " + std::to_string(65u * 1024u * 1024u) + "\r\n\r\n");
    std::string answer = big.read_until("}", 3000ms);
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 413")) << answer;
    EXPECT_NE(answer.find(R"("type":"api_error"},"type":"error"})"), std::string::npos) << answer;
}

}  // namespace

namespace {

// The server ending on its own (its listener lost for good): the ERROR event, the gateway no
// longer running at once, the stop event, and a new start on the same port.
TEST(GatewayInbound, AServerThatEndsOnItsOwnIsStoppedAndCanStartAgain) {
    GatewayFixture g;
    std::atomic<int> fault{0};
    g.state->accept_fault = [&fault] { return fault.exchange(0); };
    ASSERT_TRUE(g.start().has_value());
    const std::uint16_t port = g.port();
    vorn::core::log::CaptureSink capture;

    fault = EBADF;
    LoopbackSocket lost(port);
    auto eventually = [](const std::function<bool()>& done) {
        for (auto until = Clock::now() + 3s; Clock::now() < until; std::this_thread::sleep_for(10ms))
            if (done()) return true;
        return done();
    };
    ASSERT_TRUE(eventually([&] { return !gw::gateway_server_running(g.state); }));
    auto errors = capture.find(vorn::core::log::Level::Error, "gateway server error");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_NE(std::get<std::string>(*errors[0].field("error")).find("(os error 9)"), std::string::npos);
    EXPECT_TRUE(eventually(
        [&] { return capture.find(vorn::core::log::Level::Info, "VORN gateway stopped").size() == 1; }));

    auto again = g.start();
    ASSERT_TRUE(again.has_value()) << again.error().report();
    EXPECT_EQ(g.port(), port);
    EXPECT_TRUE(gw::gateway_server_running(g.state));
    auto health = g.send("GET", "/health");
    EXPECT_EQ(health.status, 200) << health.body;
}

}  // namespace
