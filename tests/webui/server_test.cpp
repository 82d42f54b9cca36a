// The web interface server as a browser meets it: its routes and methods, where it listens,
// how it fails to start, and how it stops.

#include <latch>

#include "webui/front_end.hpp"
#include "webui_fixture.hpp"

namespace vorn::test {
namespace {

using json = core::json::Value;

// Holds a loopback port with a plain listening socket.
struct HeldPort {
    HeldPort() {
        fd = ::socket(AF_INET, SOCK_STREAM, 0);
        // The zeroed address leaves sin_port at 0, so bind takes a free port of the kernel's
        // choice, which is known only after getsockname has filled addr in again.
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        ::listen(fd, 4);
        socklen_t len = sizeof addr;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
        port = ntohs(addr.sin_port);
    }
    // The port is taken for exactly as long as the object lives, so a test must keep it in scope
    // across the start that is meant to fail.
    ~HeldPort() { ::close(fd); }
    int fd = -1;
    std::uint16_t port = 0;
};

TEST_F(WebUiTest, HealthIsExactAndOnlyForGetAndHead) {
    start();
    auto health = get("/api/health");
    EXPECT_EQ(health.status, 200);
    EXPECT_EQ(health.body, R"({"ok":true,"service":"VORN WebUI"})");
    EXPECT_EQ(health.headers.get_or("content-type", ""), "application/json");
    // API answers carry no front-end policy, no caching or cross-origin headers.
    EXPECT_FALSE(health.headers.contains("content-security-policy"));
    EXPECT_FALSE(health.headers.contains("x-content-type-options"));
    EXPECT_FALSE(health.headers.contains("access-control-allow-origin"));
    EXPECT_FALSE(health.headers.contains("cache-control"));

    // Call defaults to a POST with a JSON content type, so a HEAD has to change the method and
    // drop the type.
    Call head;
    head.method = "HEAD";
    head.path = "/api/health";
    head.content_type.reset();
    auto h = call(head);
    EXPECT_EQ(h.status, 200);
    // HEAD must announce the length GET would send, here the 34 bytes of the health body, while
    // sending none of them.
    EXPECT_EQ(h.headers.get_or("content-length", ""), std::to_string(health.body.size()));
    EXPECT_TRUE(h.raw.ends_with("\r\n\r\n")) << h.raw;  // the head only

    // A known API path with the wrong method gives 405, while the unknown paths further down fall
    // through to the page with 200.
    EXPECT_EQ(post_json("/api/health", "{}").status, 405);
    EXPECT_EQ(get("/api/login").status, 405);
    EXPECT_EQ(get("/api/invoke").status, 405);

    // Not API routes: the start page.
    for (const char* path : {"/api/health/", "/api/x"}) {
        auto page = get(path);
        EXPECT_EQ(page.status, 200) << path;
        EXPECT_EQ(page.headers.get_or("content-type", ""), "text/html; charset=utf-8") << path;
        EXPECT_NE(page.body.find("<div id=\"root\"></div>"), std::string::npos) << path;
    }
}

TEST_F(WebUiTest, HeadOfTheStartPageHasNoBody) {
    start();
    Call head;
    head.method = "HEAD";
    head.path = "/settings";
    head.content_type.reset();
    auto h = call(head);
    EXPECT_EQ(h.status, 200);
    EXPECT_EQ(h.headers.get_or("content-type", ""), "text/html; charset=utf-8");
    // The policy header that must be missing from API answers must be present here, even though no
    // page is sent.
    EXPECT_TRUE(h.headers.contains("content-security-policy"));
    EXPECT_TRUE(h.raw.ends_with("\r\n\r\n"));
}

TEST_F(WebUiTest, PortZeroBindsNothing) {
    make_runtime();
    // Calls start_web_ui directly because the fixture's start() would turn port 0 into a free port
    // and throw on failure, which would hide the error under test.
    auto started = app->runtime.block_on(webui::start_web_ui(app->app, 0));
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().message, "WebUI 端口不能为 0");
}

TEST_F(WebUiTest, HeldPortGivesTheBindText) {
    make_runtime();
    HeldPort held;
    auto started = app->runtime.block_on(webui::start_web_ui(app->app, held.port));
    ASSERT_FALSE(started);
    // 98 is EADDRINUSE on Linux, so the expected text holds for that platform. The port number is
    // built in because it differs from run to run.
    EXPECT_EQ(started.error().message, "WebUI 端口 " + std::to_string(held.port) +
                                           " 绑定失败：Address already in use (os error 98)（可用 --webui-port 更换）");
}

TEST_F(WebUiTest, LoopbackOnlyWithoutLanAccess) {
    start();
    EXPECT_EQ(web->address(), "127.0.0.1");
    EXPECT_EQ(web->bound(), "127.0.0.1:" + std::to_string(web->port()));
    EXPECT_EQ(get("/api/health").status, 200);
    Connection other(web->port(), "127.0.0.2");
    EXPECT_FALSE(other.connected());
}

TEST_F(WebUiTest, EveryInterfaceWithLanAccess) {
    // The settings must be given before start(), which calls make_runtime() again but leaves a
    // runtime that already exists untouched.
    make_runtime([](routing::AppConfig& c) {
        c.allow_lan_access = true;
        c.gateway_client_api_key = "lan-key-0123456789";
    });
    start();
    EXPECT_EQ(web->address(), "0.0.0.0");
    Call health;
    health.method = "GET";
    health.path = "/api/health";
    health.content_type.reset();
    EXPECT_EQ(call(health, "127.0.0.1").status, 200);
    EXPECT_EQ(call(health, "127.0.0.2").status, 200);
}

TEST_F(WebUiTest, StopThenStartOnThePortAtOnce) {
    start();
    // Read before the stop, because the second start has to ask for the very same number.
    std::uint16_t port = web->port();
    web->stop();
    // The listener is closed when stop returns.
    auto again = app->runtime.block_on(webui::start_web_ui(app->app, port));
    ASSERT_TRUE(again) << again.error().message;
    EXPECT_EQ(again->port(), port);
    Call health;
    health.method = "GET";
    health.path = "/api/health";
    EXPECT_EQ(send_call(port, health).status, 200);
    // The first server is waited for only now, so its successor has already answered on the port
    // before the old one is known to have finished.
    EXPECT_TRUE(web->wait_for(5s));
    again->stop();
    EXPECT_TRUE(again->wait_for(5s));
}

TEST_F(WebUiTest, DroppingTheHandleStops) {
    start();
    std::uint16_t port = web->port();
    web.reset();
    Connection c(port);
    EXPECT_FALSE(c.connected());
}

// A request held in the command when the handle is dropped still gets its answer.
TEST_F(WebUiTest, RequestInProgressIsAnsweredAfterTheHandleIsDropped) {
    // entered tells the test that the command is running, and release keeps it there until the
    // test lets go. Both are shared pointers so that the dispatcher's copies keep the latches
    // alive.
    auto entered = std::make_shared<std::latch>(1);
    auto release = std::make_shared<std::latch>(1);
    webui::WebUiOptions options;
    options.dispatcher = [entered, release](commands::AppRuntime rt, std::string, json, http::Peer)
        -> boost::asio::awaitable<webui::CommandResult> {
        entered->count_down();
        // The wait is handed to run_blocking because waiting on the latch inside the coroutine
        // would block the thread that runs it.
        auto wait = [release] { release->wait(); };
        co_await rt.runtime().run_blocking(wait);
        co_return json("done");
    };
    start(std::move(options));
    std::string token = login("mint-proxy-tok");
    ASSERT_FALSE(token.empty());
    std::uint16_t port = web->port();
    RawResponse answer;
    // send_call blocks until the answer is complete, so it needs its own thread while the test
    // drops the handle. It writes answer by reference, which may be read only after the join.
    std::thread client([&] {
        answer = send_call(port, Call{"POST", "/api/invoke", R"({"cmd":"x"})", "application/json",
                                      {{"Authorization", "Bearer " + token}}});
    });
    // Without this wait the handle could be dropped before the request had reached the dispatcher,
    // and the test would meet a closed listener instead of a request in progress.
    entered->wait();
    std::optional<webui::WebUiServer> dropped = std::move(web);
    dropped.reset();  // stops: the listener closes, the open request has its grace
    EXPECT_FALSE(Connection(port).connected());
    // Released only after the refused connection was seen, which proves that the listener closed
    // while the request was still open.
    release->count_down();
    client.join();
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.body, R"({"ok":true,"data":"done"})");
}

// The core server's deadlines hold here: a connection that sends nothing is closed once the
// head deadline has passed.
TEST_F(WebUiTest, SilentConnectionIsClosedAtTheHeadDeadline) {
    webui::WebUiOptions options;
    options.server.limits.head_timeout = 300ms;
    start(std::move(options));
    Connection silent(web->port(), "127.0.0.1", 5s);
    ASSERT_TRUE(silent.connected());
    auto began = std::chrono::steady_clock::now();
    EXPECT_TRUE(silent.closed_by_peer());
    auto waited = std::chrono::steady_clock::now() - began;
    // The timing starts after the connection is made, when the server's 300 ms may already be
    // running, hence 50 ms of slack. The upper bound stays below the 5 s receive time-out of the
    // connection.
    EXPECT_GE(waited, 250ms);
    EXPECT_LT(waited, 4s);
}

}  // namespace
}  // namespace vorn::test
