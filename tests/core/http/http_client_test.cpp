#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <atomic>
#include <cctype>
#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/http/sse.hpp"
#include "http_test_util.hpp"
#include "support/fake_upstream.hpp"
#include "support/loopback_socket.hpp"

namespace vorn::test {
namespace {

using Clock = std::chrono::steady_clock;

class HttpClientTest : public HttpTest {
protected:
    void SetUp() override {
        HttpTest::SetUp();
        upstream = std::make_unique<FakeUpstream>(runtime);
    }
    void TearDown() override {
        upstream.reset();
        HttpTest::TearDown();
    }
    http::ClientResult<http::ClientResponse> call(http::ClientRequest req) { return fetch(std::move(req)); }
    http::ClientRequest request(std::string_view target) {
        http::ClientRequest r;
        r.url = upstream->url(target);
        return r;
    }

    // The chunks of one streamed answer from 127.0.0.1:`port`, each added to `received` as it
    // comes; `where` names the case in failures.
    std::vector<std::string> read_stream(std::uint16_t port, std::atomic<std::size_t>& received,
                                         const std::string& where) {
        return runtime.block_on([&]() -> asio::awaitable<std::vector<std::string>> {
            std::vector<std::string> chunks;
            http::ClientRequest r;
            r.url = "http://127.0.0.1:" + std::to_string(port) + "/v1/chat/completions";
            auto stream = co_await client->send(std::move(r));
            EXPECT_TRUE(stream) << where;
            if (!stream) co_return chunks;
            for (;;) {
                auto chunk = co_await stream->next_chunk();
                EXPECT_TRUE(chunk) << where;
                if (!chunk || !*chunk) break;
                EXPECT_FALSE((*chunk)->empty()) << where;
                chunks.push_back(**chunk);
                received += (*chunk)->size();
            }
            co_return chunks;
        }());
    }
    static std::string joined(const std::vector<std::string>& chunks) {
        std::string all;
        for (const auto& c : chunks) all += c;
        return all;
    }

    std::unique_ptr<FakeUpstream> upstream;
};

TEST_F(HttpClientTest, SendsTheRequestAsGivenAndReadsTheAnswer) {
    upstream->push(ScriptedResponse::json(200, R"({"ok":true})").header("x-repeat", "1").header("x-repeat", "2"));
    auto req = request("/v1/chat/completions?beta=true");
    req.method = "POST";
    req.headers.add("authorization", "Bearer k");
    req.headers.add("x-dup", "a");
    req.headers.add("accept-encoding", "identity");
    req.headers.add("X-Dup", "b");
    req.body = R"({"model":"m"})";
    auto res = call(req);
    ASSERT_TRUE(res) << res.error().message;
    EXPECT_EQ(res->status(), 200);
    EXPECT_EQ(res->body, R"({"ok":true})");
    EXPECT_EQ(res->head.headers.get_all("x-repeat"), (std::vector<std::string_view>{"1", "2"}));

    auto got = upstream->last_request();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->method, "POST");
    EXPECT_EQ(got->target, "/v1/chat/completions?beta=true");
    EXPECT_EQ(got->path, "/v1/chat/completions");
    EXPECT_EQ(got->body, R"({"model":"m"})");
    std::vector<std::string> names;
    for (const auto& h : got->headers) names.emplace_back(h.name);
    // Repeats keep their relative order, right after the first of their name.
    EXPECT_EQ(names, (std::vector<std::string>{"Host", "authorization", "x-dup", "X-Dup", "accept-encoding", "Content-Length"}));
    EXPECT_EQ(got->headers.get_or("host", ""), "127.0.0.1:" + std::to_string(upstream->port()));
}

// A request is written on the spot as far as the socket takes it, and the rest is waited for:
// bodies of every size arrive whole, one after another on the same pooled connection.
TEST_F(HttpClientTest, RequestsOfEverySizeArriveWholeOnOnePooledConnection) {
    struct Case {
        const char* name;
        std::size_t size;
    };
    const Case cases[] = {{"no body", 0}, {"small", 100}, {"more than the socket takes at once", 8u * 1024u * 1024u}, {"small after it", 100}};
    std::set<std::string> peers;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        upstream->push(ScriptedResponse::json(200, R"({"ok":true})"));
        auto req = request("/v1/chat/completions");
        req.method = "POST";
        req.body.reserve(c.size);
        for (std::size_t i = 0; i < c.size; ++i) req.body.push_back(static_cast<char>('a' + i % 26));
        auto res = call(req);
        ASSERT_TRUE(res) << res.error().message;
        EXPECT_EQ(res->body, R"({"ok":true})");
        auto got = upstream->last_request();
        ASSERT_TRUE(got);
        EXPECT_EQ(got->body.size(), c.size);
        EXPECT_TRUE(got->body == req.body);
        peers.insert(got->peer);
    }
    EXPECT_EQ(peers.size(), 1u) << "the connection was not reused";
}

// A loopback listener that records every request's bytes exactly as they arrived and answers
// each with an empty 200, closing the connection after it.
class RequestRecorder {
public:
    RequestRecorder() {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        ::listen(listener_, 16);
        socklen_t len = sizeof addr;
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~RequestRecorder() {
        ::shutdown(listener_, SHUT_RDWR);
        thread_.join();
        ::close(listener_);
    }
    std::uint16_t port() const { return port_; }
    std::vector<std::string> requests() {
        std::lock_guard lock(mutex_);
        return requests_;
    }

private:
    void serve() {
        for (;;) {
            int fd = ::accept(listener_, nullptr, nullptr);
            if (fd < 0) return;
            std::string got;
            char chunk[4096];
            std::size_t want = std::string::npos;
            while (want == std::string::npos || got.size() < want) {
                auto n = ::recv(fd, chunk, sizeof chunk, 0);
                if (n <= 0) break;
                got.append(chunk, static_cast<std::size_t>(n));
                const auto end = got.find("\r\n\r\n");
                if (want == std::string::npos && end != std::string::npos) {
                    std::string lower = got.substr(0, end);
                    for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
                    const auto at = lower.find("\r\ncontent-length: ");
                    want = end + 4 + (at == std::string::npos ? 0 : std::stoul(lower.substr(at + 18)));
                }
            }
            {
                std::lock_guard lock(mutex_);
                requests_.push_back(got);
            }
            const std::string_view answer = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
            ::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
            ::close(fd);
        }
    }

    int listener_ = -1;
    std::uint16_t port_ = 0;
    std::thread thread_;
    std::mutex mutex_;
    std::vector<std::string> requests_;
};

TEST_F(HttpClientTest, TheRequestHeadIsWrittenByteForByte) {
    RequestRecorder recorder;
    const std::string host = "127.0.0.1:" + std::to_string(recorder.port());
    struct Case {
        std::string method;
        std::string target;  // appended to the origin
        std::vector<std::pair<std::string, std::string>> headers;
        std::string body;
        std::string expected;  // "{host}" stands for the listener's host and port
    };
    std::vector<Case> cases = {
        {"GET", "/x", {}, "", "GET /x HTTP/1.1\r\nHost: {host}\r\n\r\n"},
        {"POST", "/v1/chat/completions?beta=true",
         {{"authorization", "Bearer k"}, {"x-dup", "a"}, {"accept-encoding", "identity"}, {"X-Dup", "b"}},
         R"({"m":1})",
         "POST /v1/chat/completions?beta=true HTTP/1.1\r\nHost: {host}\r\nauthorization: Bearer k\r\nx-dup: a\r\n"
         "X-Dup: b\r\naccept-encoding: identity\r\nContent-Length: 7\r\n\r\n{\"m\":1}"},
        // The caller's own host stays where it was given; its length and transfer coding do not go out.
        {"PUT", "/p", {{"X-A", "1"}, {"host", "other.example"}, {"content-length", "99"}, {"Transfer-Encoding", "chunked"}}, "",
         "PUT /p HTTP/1.1\r\nX-A: 1\r\nhost: other.example\r\nContent-Length: 0\r\n\r\n"},
        {"PATCH", "/p", {}, "", "PATCH /p HTTP/1.1\r\nHost: {host}\r\n\r\n"},
        {"PATCH", "/p", {}, "abc", "PATCH /p HTTP/1.1\r\nHost: {host}\r\nContent-Length: 3\r\n\r\nabc"},
        {"GET", "/p", {}, "abc", "GET /p HTTP/1.1\r\nHost: {host}\r\nContent-Length: 3\r\n\r\nabc"},
        {"OPTIONS", "/o", {}, "", "OPTIONS /o HTTP/1.1\r\nHost: {host}\r\n\r\n"},
        {"HEAD", "/h", {{"accept", "*/*"}}, "", "HEAD /h HTTP/1.1\r\nHost: {host}\r\naccept: */*\r\n\r\n"},
        // A method is sent as given; only the exact upper-case names count as ones with a body.
        {"post", "/p", {}, "", "post /p HTTP/1.1\r\nHost: {host}\r\n\r\n"},
        {"post", "/p", {}, "hi", "post /p HTTP/1.1\r\nHost: {host}\r\nContent-Length: 2\r\n\r\nhi"},
        {"GET", "?q=1", {}, "", "GET /?q=1 HTTP/1.1\r\nHost: {host}\r\n\r\n"},
        {"GET", "", {}, "", "GET / HTTP/1.1\r\nHost: {host}\r\n\r\n"},
        // Values lose their outer blanks; a tab inside stays.
        {"DELETE", "/d", {{"x-sp", "  v \t"}, {"x-empty", ""}, {"x-blank", " \t "}, {"x-tab", "\tq\tr"}},
         "", "DELETE /d HTTP/1.1\r\nHost: {host}\r\nx-sp: v\r\nx-empty: \r\nx-blank: \r\nx-tab: q\tr\r\n\r\n"},
        // Repeats of a name (in any letter case) go right after the last one of that name.
        {"GET", "/g", {{"a", "1"}, {"B", "2"}, {"A", "3"}, {"b", "4"}, {"c", "5"}, {"a", "6"}}, "",
         "GET /g HTTP/1.1\r\nHost: {host}\r\na: 1\r\nA: 3\r\na: 6\r\nB: 2\r\nb: 4\r\nc: 5\r\n\r\n"},
        {"GET", "/h", {{"x", "1"}, {"Host", "a.example"}, {"x", "2"}, {"HOST", "b.example"}}, "",
         "GET /h HTTP/1.1\r\nx: 1\r\nx: 2\r\nHost: a.example\r\nHOST: b.example\r\n\r\n"},
    };
    // A long list: repeats and left-out headers past the 64th are handled alike.
    {
        Case many{"GET", "/many", {{"a", "1"}}, "", "GET /many HTTP/1.1\r\nHost: {host}\r\na: 1\r\nA: 2\r\n"};
        for (int i = 0; i < 63; ++i) many.headers.emplace_back("f" + std::to_string(i), "v");
        many.headers.insert(many.headers.end(), {{"A", "2"}, {"content-length", "9"}, {"f3", "w"}, {"bad", "ok"}});
        for (int i = 0; i < 63; ++i) many.expected += "f" + std::to_string(i) + ": v\r\n" + (i == 3 ? "f3: w\r\n" : "");
        many.expected += "bad: ok\r\n\r\n";
        cases.push_back(std::move(many));
    }
    for (const auto& c : cases) {
        http::ClientRequest req;
        req.method = c.method;
        req.url = "http://" + host + c.target;
        for (const auto& [name, value] : c.headers) req.headers.add(name, value);
        req.body = c.body;
        auto res = call(req);
        ASSERT_TRUE(res) << c.method << " " << c.target << ": " << res.error().message;
        EXPECT_EQ(res->status(), 200);
    }
    const auto got = recorder.requests();
    ASSERT_EQ(got.size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        std::string expected = cases[i].expected;
        if (auto at = expected.find("{host}"); at != std::string::npos) expected.replace(at, 6, host);
        EXPECT_EQ(got[i], expected) << "case " << i << ": " << cases[i].method << " " << cases[i].target;
    }
}

// A head that would not read as the caller's is never written: a method or a header name that
// is no token, a value with a control byte (a tab is a blank). Nothing reaches the upstream.
TEST_F(HttpClientTest, ARequestWhoseHeadWouldNotReadAsTheCallersIsNotSent) {
    RequestRecorder recorder;
    const std::string url = "http://127.0.0.1:" + std::to_string(recorder.port()) + "/r";
    struct Case {
        std::string method;
        std::pair<std::string, std::string> header;
        std::string message;
    };
    const std::string method = "invalid HTTP method", name = "invalid HTTP header name",
                      value = "invalid HTTP header value";
    const std::vector<Case> cases = {
        {"GET\r\nX: y", {"a", "1"}, method},
        {"GET /x HTTP/1.1\r\n\r\nGET", {"a", "1"}, method},
        {"", {"a", "1"}, method},
        {"GE T", {"a", "1"}, method},
        {"G\x01T", {"a", "1"}, method},
        {"POST\n", {"a", "1"}, method},
        {"GET", {"", "v"}, name},
        {"GET", {"x-bad\n", "v"}, name},
        {"GET", {"\rx", "v"}, name},
        {"GET", {std::string("x\0n", 3), "v"}, name},
        {"GET", {"x y", "v"}, name},
        {"GET", {"x:y", "v"}, name},
        {"GET", {"x\xc3\xa9", "v"}, name},
        {"GET", {"x-bad", "a\r\nb"}, value},
        {"GET", {"x-cr", "a\rb"}, value},
        {"GET", {"x-lf", "\n"}, value},
        {"GET", {"x-nul", std::string("a\0b", 3)}, value},
        {"GET", {"x-end", std::string("v\0", 2)}, value},
        {"GET", {"x-ctl", "a\x01"}, value},
        {"GET", {"x-del", "a\x7f"}, value},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.method + " / " + c.header.first + ": " + c.header.second);
        http::ClientRequest req;
        req.method = c.method;
        req.url = url;
        req.headers.add("x-ok", "v");
        req.headers.add(c.header.first, c.header.second);
        auto res = call(req);
        ASSERT_FALSE(res);
        EXPECT_EQ(res.error().kind, http::ErrorKind::Other);
        EXPECT_EQ(res.error().message, c.message);
    }
    EXPECT_EQ(client->connections_opened(), 0u);
    EXPECT_TRUE(recorder.requests().empty());
}

TEST_F(HttpClientTest, ConnectionsAreReusedPerOrigin) {
    upstream->push(ScriptedResponse::text(200, "same").repeating());
    for (int i = 0; i < 3; ++i) {
        auto res = call(request("/x"));
        ASSERT_TRUE(res) << res.error().message;
        EXPECT_EQ(res->body, "same");
    }
    EXPECT_EQ(client->connections_opened(), 1u);
    EXPECT_EQ(client->idle_connections(), 1u);

    // The upstream restarts: the pooled connection is found closed and a new one is made,
    // without an error and without a retry of a sent request.
    const auto port = upstream->port();
    upstream->stop();
    upstream->start("127.0.0.1", port);
    auto res = call(request("/x"));
    ASSERT_TRUE(res) << res.error().message;
    EXPECT_EQ(client->connections_opened(), 2u);
    EXPECT_EQ(upstream->request_count(), 4u);

    // A body not read to its end does not go back to the pool.
    upstream->push(ScriptedResponse::sse({{0ms, "data: a\n\n"}, {50ms, "data: b\n\n"}}).for_path("/sse"));
    runtime.block_on([&]() -> asio::awaitable<void> {
        auto stream = co_await client->send(request("/sse"));
        EXPECT_TRUE(stream);
    }());
    EXPECT_EQ(client->idle_connections(), 0u);
}

TEST_F(HttpClientTest, APooledConnectionIsReusedUntilItsUpstreamClosesItOrItIdlesTooLong) {
    struct Case {
        const char* name;
        std::chrono::milliseconds upstream_closes_after;  // zero: the upstream keeps it
        std::chrono::milliseconds pool_idle;
    };
    const std::vector<Case> cases = {
        {"the upstream closes the idle connection", 50ms, 90s},
        {"the connection idles past the pool's idle time", 0ms, 300ms},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeUpstream up(runtime);
        if (c.upstream_closes_after.count() > 0) up.close_idle_after(c.upstream_closes_after);
        up.push(ScriptedResponse::text(200, "same").repeating());
        http::ClientOptions options;
        options.pool_idle = c.pool_idle;
        http::Client pool(runtime, options);
        auto once = [&] {
            http::ClientRequest r;
            r.url = up.url("/x");
            return runtime.block_on(pool.fetch(std::move(r)));
        };
        // Back to back, one connection serves every request.
        for (int i = 0; i < 3; ++i) {
            auto res = once();
            ASSERT_TRUE(res) << res.error().message;
            EXPECT_EQ(res->body, "same");
        }
        EXPECT_EQ(pool.connections_opened(), 1u);
        EXPECT_EQ(pool.idle_connections(), 1u);

        if (c.upstream_closes_after.count() > 0) {
            // Closed by the upstream: whether or not the pool has noticed yet, it is not used.
            ASSERT_TRUE(eventually([&] { return half_closed_to(up.port()) > 0 || pool.idle_connections() == 0; }));
        }
        // Either way the pool lets go of it without a request coming by.
        EXPECT_TRUE(eventually([&] { return pool.idle_connections() == 0 && half_closed_to(up.port()) == 0; }))
            << pool.idle_connections() << " pooled, " << half_closed_to(up.port()) << " half-closed";

        auto res = once();
        ASSERT_TRUE(res) << res.error().message;
        EXPECT_EQ(res->body, "same");
        EXPECT_EQ(pool.connections_opened(), 2u);
        EXPECT_EQ(up.request_count(), 4u);
    }
}

// The upstream closes the idle connection right after its answer, before the pool could look
// at it: the next request, sent at once, must still find it unusable and open another.
TEST_F(HttpClientTest, AConnectionClosedRightAfterItsAnswerIsNotReused) {
    upstream->close_idle_after(1ms);
    upstream->push(ScriptedResponse::text(200, "same").repeating());
    for (int i = 0; i < 20; ++i) {
        auto res = call(request("/x"));
        ASSERT_TRUE(res) << i << ": " << res.error().message;
        EXPECT_EQ(res->body, "same");
        ASSERT_TRUE(eventually([&] { return half_closed_to(upstream->port()) > 0 || client->idle_connections() == 0; }));
    }
    EXPECT_EQ(client->connections_opened(), 20u);
}

// The event stream of the splitter tests, sent in two pieces cut at every point.
const std::string sample =
    "event: first\n"
    "data: {\"text\":\"h\xC3\xA9llo \xE4\xB8\xAD\xE6\x96\x87\"}\n"
    "\n"
    ": ping\r\n"
    "data:second\r\n"
    "\r\n"
    "data: third\r"
    "\r"
    "data: [DONE]\n\n";

TEST_F(HttpClientTest, AnSseAnswerIsReadEventByEventForEverySplit) {
    for (std::size_t cut = 0; cut <= sample.size(); ++cut)
        upstream->push(ScriptedResponse::sse({{0ms, sample.substr(0, cut)}, {2ms, sample.substr(cut)}}));
    for (std::size_t cut = 0; cut <= sample.size(); ++cut) {
        auto events = runtime.block_on([&]() -> asio::awaitable<std::vector<http::SseEvent>> {
            std::vector<http::SseEvent> out;
            auto stream = co_await client->send(request("/v1/chat/completions"));
            EXPECT_TRUE(stream);
            if (!stream) co_return out;
            EXPECT_EQ(stream->headers().get_or("content-type", ""), "text/event-stream");
            http::SseSplitter splitter;
            for (;;) {
                auto chunk = co_await stream->next_chunk();
                EXPECT_TRUE(chunk);
                if (!chunk || !*chunk) break;
                auto status = splitter.feed(**chunk, out);
                EXPECT_TRUE(status);
            }
            co_return out;
        }());
        ASSERT_EQ(events.size(), 4u) << "cut " << cut;
        EXPECT_EQ(events[0].event, "first");
        EXPECT_EQ(events[0].data, "{\"text\":\"h\xC3\xA9llo \xE4\xB8\xAD\xE6\x96\x87\"}") << "cut " << cut;
        EXPECT_EQ(events[1].data, "second") << "cut " << cut;
        EXPECT_EQ(events[2].data, "third") << "cut " << cut;
        EXPECT_EQ(events[3].data, "[DONE]") << "cut " << cut;
    }
    EXPECT_EQ(client->connections_opened(), 1u);
}

// A hand-written upstream on a loopback socket: each answer is the head and a chunked body sent in
// two writes; the second goes out only once the client has read every body byte the first held
// (or after 3 s, which the test then reports).
class TwoWriteUpstream {
public:
    TwoWriteUpstream() {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        ::listen(fd_, 16);
        socklen_t len = sizeof addr;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
    }
    ~TwoWriteUpstream() { ::close(fd_); }
    std::uint16_t port() const { return port_; }

    // The answer's head (an event stream by default).
    std::string head = "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n";

    // Serves one request: `first`, then (once `may_go_on` holds) `second`. True when the second
    // write waited for nothing but `may_go_on`.
    template <class F>
    bool serve_once(const std::string& first, const std::string& second, F may_go_on) {
        return serve_writes({first, second}, [&](std::size_t) { return may_go_on(); });
    }

    // Serves one request: each of `writes` in turn, the one after write i once `may_go_on(i)`
    // holds. True when no write waited for anything else.
    template <class F>
    bool serve_writes(const std::vector<std::string>& writes, F may_go_on) {
        int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) return false;
        std::string request;
        char buf[4096];
        while (request.find("\r\n\r\n") == std::string::npos) {
            auto n = ::recv(c, buf, sizeof buf, 0);
            if (n <= 0) break;
            request.append(buf, static_cast<std::size_t>(n));
        }
        bool in_time = true;
        for (std::size_t i = 0; i < writes.size(); ++i) {
            if (i > 0 && !eventually([&] { return may_go_on(i - 1); }, 3000ms)) in_time = false;
            send_all(c, i == 0 ? head + writes[i] : writes[i]);
        }
        ::shutdown(c, SHUT_WR);
        while (::recv(c, buf, sizeof buf, 0) > 0) {
        }
        ::close(c);
        return in_time;
    }

private:
    static void send_all(int c, std::string_view bytes) {
        while (!bytes.empty()) {
            auto n = ::send(c, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (n <= 0) return;
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
    }
    int fd_ = -1;
    std::uint16_t port_ = 0;
};

// A chunked body of one chunk per event and its end ("raw"), and the events it carries ("whole").
struct ChunkedBody {
    std::string raw;
    std::string whole;
};
ChunkedBody chunked_body(const std::vector<std::string>& events) {
    ChunkedBody b;
    for (const auto& e : events) {
        char size[16];
        std::snprintf(size, sizeof size, "%zx\r\n", e.size());
        b.raw += size + e + "\r\n";
        b.whole += e;
    }
    b.raw += "0\r\n\r\n";
    return b;
}

// The payload bytes a prefix of a chunked body holds: what a reader can hand on from it alone.
std::string payload_in(std::string_view raw) {
    std::string out;
    std::size_t i = 0;
    for (;;) {
        auto eol = raw.find("\r\n", i);
        if (eol == std::string_view::npos) return out;
        std::size_t size = std::stoul(std::string(raw.substr(i, eol - i)), nullptr, 16);
        if (size == 0) return out;
        std::size_t start = eol + 2;
        out.append(raw.substr(start, std::min(size, raw.size() - std::min(start, raw.size()))));
        if (start + size + 2 > raw.size()) return out;
        i = start + size + 2;
    }
}

// A field longer than a field list holds (65,533 bytes), in the head or in a chunked body's
// trailer, fails that request and nothing else.
TEST_F(HttpClientTest, AFieldTooLongForTheFieldListFailsItsRequestOnly) {
    struct Case {
        std::string head;
        std::string body;
        http::ErrorKind kind;
    };
    const std::string long_value(70000, 'v');
    const Case cases[] = {
        {"HTTP/1.1 200 OK\r\nX-Long: " + long_value + "\r\nContent-Length: 2\r\n\r\n", "ok", http::ErrorKind::Other},
        {"HTTP/1.1 200 OK\r\nX-" + std::string(70000, 'n') + ": v\r\nContent-Length: 2\r\n\r\n", "ok",
         http::ErrorKind::Other},
        {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nTrailer: X-Long\r\n\r\n",
         "2\r\nok\r\n0\r\nX-Long: " + long_value + "\r\n\r\n", http::ErrorKind::Body},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.head.substr(0, 40));
        TwoWriteUpstream raw;
        raw.head = c.head;
        std::thread serving([&] { raw.serve_once(c.body, "", [] { return true; }); });
        http::ClientRequest r;
        r.url = "http://127.0.0.1:" + std::to_string(raw.port()) + "/x";
        auto res = call(r);
        serving.join();
        ASSERT_FALSE(res);
        EXPECT_EQ(res.error().kind, c.kind) << res.error().message;
    }
    upstream->push(ScriptedResponse::text(200, "after"));
    auto res = call(request("/after"));
    ASSERT_TRUE(res) << res.error().message;
    EXPECT_EQ(res->body, "after");
}

TEST_F(HttpClientTest, ChunksThatArriveTogetherAreHandedOnTogetherAndNoneWaitsForLaterBytes) {
    // Three events, one chunk each, and the end; split in two writes at every offset.
    const auto body =
        chunked_body({"data: {\"a\":1}\n\n", "data: {\"b\":\"\xC3\xA9\"}\r\n\r\n", "data: [DONE]\n\n"});
    const std::string& raw = body.raw;
    const std::string& whole = body.whole;
    TwoWriteUpstream up;
    for (std::size_t cut = 0; cut <= raw.size(); ++cut) {
        const std::string first = raw.substr(0, cut);
        const std::string expected_first = payload_in(first);
        std::atomic<std::size_t> received{0};
        bool in_time = false;
        std::thread server([&] {
            in_time = up.serve_once(first, raw.substr(cut), [&] { return received.load() >= expected_first.size(); });
        });
        const auto got = read_stream(up.port(), received, "cut " + std::to_string(cut));
        server.join();
        EXPECT_EQ(joined(got), whole) << "cut " << cut;
        EXPECT_TRUE(in_time) << "cut " << cut << ": the bytes of the first write were held back";
        // Everything sent at once (the whole body in the first write) comes as one piece.
        if (cut == raw.size()) { EXPECT_EQ(got.size(), 1u); }
    }

    // A long stream sent at once is read in large pieces, not 512 bytes at a time.
    std::vector<std::string> long_events;
    for (int i = 0; i < 40; ++i)
        long_events.push_back("data: {\"n\":" + std::to_string(i) + ",\"text\":\"" + std::string(120, 'x') + "\"}\n\n");
    const auto long_body = chunked_body(long_events);
    std::thread server([&] { up.serve_once(long_body.raw, "", [] { return true; }); });
    std::atomic<std::size_t> received{0};
    const auto pieces = read_stream(up.port(), received, "long stream");
    server.join();
    EXPECT_EQ(joined(pieces), long_body.whole);
    EXPECT_LE(pieces.size(), 2u) << long_body.raw.size() << " bytes";
}

TEST_F(HttpClientTest, BodyBytesAreHandedOnWhenTheNextChunksSizeLineIsCutInAnyLaterRead) {
    // Three writes: the first ends inside the second chunk's data, the second anywhere after it
    // (inside the next size line too); what each write completes is handed on before the next.
    const auto body = chunked_body({"data: 1\n\n", "data: {\"b\":2}\n\n", "data: [DONE]\n\n"});
    const std::string& raw = body.raw;
    const std::string& whole = body.whole;
    const std::size_t first_cut = raw.find("{\"b\"") + 2;
    TwoWriteUpstream up;
    for (std::size_t cut = first_cut + 1; cut < raw.size(); ++cut) {
        const std::vector<std::string> writes = {raw.substr(0, first_cut), raw.substr(first_cut, cut - first_cut),
                                                 raw.substr(cut)};
        const std::size_t due[] = {payload_in(writes[0]).size(), payload_in(writes[0] + writes[1]).size()};
        std::atomic<std::size_t> received{0};
        bool in_time = false;
        std::thread server([&] { in_time = up.serve_writes(writes, [&](std::size_t i) { return received.load() >= due[i]; }); });
        const auto got = read_stream(up.port(), received, "cut " + std::to_string(cut));
        server.join();
        EXPECT_EQ(joined(got), whole) << "cut " << cut;
        EXPECT_TRUE(in_time) << "cut " << cut << ": bytes already received were held back";
    }
}

TEST_F(HttpClientTest, ABadChunkHandsOnTheBytesBeforeItThenFailsTheBody) {
    // The bytes before the fault go out as a piece, then the body fails: whether the fault came
    // with the head (parsed where it lies) or by a later read, and with no bytes before it.
    struct Case {
        const char* name;
        std::vector<std::string> writes;
        std::string before;
    };
    const Case cases[] = {
        {"with the head", {"5\r\nhello\r\nzz\r\n"}, "hello"},
        {"by a later read", {"5\r\nhello\r\n", "zz\r\n"}, "hello"},
        {"first thing with the head", {"zz\r\nhello\r\n"}, ""},
    };
    TwoWriteUpstream up;
    for (const auto& c : cases) {
        std::atomic<std::size_t> received{0};
        std::thread server([&] { up.serve_writes(c.writes, [&](std::size_t) { return received.load() >= c.before.size(); }); });
        const auto [got, failure] = runtime.block_on([&]() -> asio::awaitable<std::pair<std::string, std::optional<http::ClientError>>> {
            http::ClientRequest r;
            r.url = "http://127.0.0.1:" + std::to_string(up.port()) + "/x";
            auto stream = co_await client->send(std::move(r));
            if (!stream) co_return std::pair{std::string(), std::optional(stream.error())};
            std::string bytes;
            for (;;) {
                auto chunk = co_await stream->next_chunk();
                if (!chunk) co_return std::pair{bytes, std::optional(chunk.error())};
                if (!*chunk) co_return std::pair{bytes, std::optional<http::ClientError>()};
                bytes += **chunk;
                received += (*chunk)->size();
            }
        }());
        server.join();
        EXPECT_EQ(got, c.before) << c.name;
        ASSERT_TRUE(failure) << c.name;
        EXPECT_EQ(failure->kind, http::ErrorKind::Body) << c.name << ": " << failure->message;
        EXPECT_NE(failure->message.find("failed to read the response body"), std::string::npos) << c.name << ": " << failure->message;
    }
}

TEST_F(HttpClientTest, TimeOutsFireOnAStalledUpstream) {
    struct Case {
        std::string name;
        ScriptedResponse script;
        http::Timeouts limits;
        bool fails_in_body;
        std::string message_part;
        // A whole-answer deadline set once the head has come (none: 0).
        std::chrono::milliseconds whole{0};
    };
    http::Timeouts head;
    head.head = 200ms;
    http::Timeouts idle;
    idle.idle = 200ms;
    http::Timeouts total;
    total.total = 300ms;
    std::vector<StreamPiece> ticking;
    for (int i = 0; i < 100; ++i) ticking.push_back({50ms, "data: tick\n\n"});
    std::vector<Case> cases;
    auto late_head = ScriptedResponse::text(200, "late");
    late_head.head_delay = 3s;
    cases.push_back({"head", late_head, head, false, "response head"});
    cases.push_back({"idle", ScriptedResponse::sse({{0ms, "data: 1\n\n"}, {3s, "data: 2\n\n"}}), idle, true, "no response body bytes"});
    cases.push_back({"total", ScriptedResponse::sse(ticking), total, true, "took longer than 300ms"});
    cases.push_back({"never", ScriptedResponse::hang(), head, false, "response head"});
    cases.push_back({"whole, set after the head", ScriptedResponse::sse(ticking), {}, true, "took longer than 300ms", 300ms});
    cases.push_back({"whole, later than the total in force", ScriptedResponse::sse(ticking), total, true,
                     "took longer than 300ms", 30s});
    for (auto& c : cases) {
        upstream->push(c.script);
        auto req = request("/stall");
        req.timeouts = c.limits;
        const auto start = Clock::now();
        auto outcome = runtime.block_on([&]() -> asio::awaitable<http::ClientResult<std::size_t>> {
            auto stream = co_await client->send(req);
            if (!stream) co_return std::unexpected(stream.error());
            if (c.whole.count() > 0) stream->limit_whole(c.whole);
            std::size_t chunks = 0;
            for (;;) {
                auto chunk = co_await stream->next_chunk();
                if (!chunk) co_return std::unexpected(chunk.error());
                if (!*chunk) co_return chunks;
                ++chunks;
            }
        }());
        const auto took = Clock::now() - start;
        ASSERT_FALSE(outcome) << c.name;
        EXPECT_EQ(outcome.error().kind, http::ErrorKind::Timeout) << c.name << ": " << outcome.error().message;
        EXPECT_NE(outcome.error().message.find(c.message_part), std::string::npos) << c.name << ": " << outcome.error().message;
        EXPECT_LT(took, 2s) << c.name;
        EXPECT_GE(took, 150ms) << c.name;
    }
    // The stalled answers were abandoned on the upstream side as each client went away.
    EXPECT_TRUE(eventually([&] { return upstream->abandoned() == cases.size(); })) << upstream->abandoned();
}

TEST_F(HttpClientTest, ConnectTimeOutOnAListenerThatNeverCompletesTheHandshake) {
    // A listener whose accept queue is full drops new SYNs: connecting to it hangs.
    int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(listener, 0), 0);
    socklen_t len = sizeof addr;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
    const auto port = ntohs(addr.sin_port);
    std::vector<int> fillers;
    for (int i = 0; i < 3; ++i) {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        fillers.push_back(fd);
    }
    std::this_thread::sleep_for(50ms);

    http::ClientRequest req;
    req.url = "http://127.0.0.1:" + std::to_string(port) + "/";
    req.timeouts.connect = 200ms;
    const auto start = Clock::now();
    auto res = call(req);
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error().kind, http::ErrorKind::Timeout) << res.error().message;
    EXPECT_NE(res.error().message.find("timed out connecting to 127.0.0.1:"), std::string::npos) << res.error().message;
    EXPECT_LT(Clock::now() - start, 2s);
    for (int fd : fillers) ::close(fd);
    ::close(listener);
}

TEST_F(HttpClientTest, EveryFailureHasItsKind) {
    auto dropped = ScriptedResponse::text(200, std::string(1000, 'x'));
    dropped.drop_after = 100;
    upstream->push(dropped);
    auto res = call(request("/drop"));
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error().kind, http::ErrorKind::Body) << res.error().message;

    auto dropped_stream = ScriptedResponse::sse({{0ms, "data: 1\n\n"}, {0ms, "data: 2\n\n"}});
    dropped_stream.drop_after = 12;
    upstream->push(dropped_stream);
    res = call(request("/drop"));
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error().kind, http::ErrorKind::Body) << res.error().message;

    // A too long body for the caller's limit.
    upstream->push(ScriptedResponse::text(200, std::string(100, 'x')));
    res = runtime.block_on(client->fetch(request("/long"), 10));
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error().kind, http::ErrorKind::Body);

    // Nobody listening.
    const std::string closed_url = upstream->url("/x");
    upstream.reset();
    http::ClientRequest refused;
    refused.url = closed_url;
    res = call(refused);
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error().kind, http::ErrorKind::Connect) << res.error().message;
    EXPECT_NE(res.error().message.find("Connection refused"), std::string::npos) << res.error().message;

    for (const char* bad : {"not a url", "ftp://127.0.0.1/x", "http:///path"}) {
        http::ClientRequest r;
        r.url = bad;
        res = call(r);
        ASSERT_FALSE(res) << bad;
        EXPECT_EQ(res.error().kind, http::ErrorKind::Other) << bad;
    }
    EXPECT_EQ(http::error_kind_name(http::ErrorKind::Timeout), "timeout");
    EXPECT_EQ(http::error_kind_name(http::ErrorKind::Connect), "connect");
    EXPECT_EQ(http::error_kind_name(http::ErrorKind::Tls), "tls");
    EXPECT_EQ(http::error_kind_name(http::ErrorKind::Body), "body");
    EXPECT_EQ(http::error_kind_name(http::ErrorKind::Other), "other");
}

TEST_F(HttpClientTest, CancellingTheCallerCancelsTheRequest) {
    using namespace boost::asio::experimental::awaitable_operators;
    upstream->push(ScriptedResponse::hang());
    upstream->push(ScriptedResponse::sse({{0ms, "data: 1\n\n"}, {10s, "data: 2\n\n"}}));
    const auto start = Clock::now();
    auto winner = runtime.block_on([&]() -> asio::awaitable<std::size_t> {
        auto r = co_await (client->send(request("/hang")) || core::sleep_for(200ms));
        co_return r.index();
    }());
    EXPECT_EQ(winner, 1u) << "the timer won; the request was cancelled";
    // Cancelled while reading a streamed body.
    auto second = runtime.block_on([&]() -> asio::awaitable<std::size_t> {
        auto stream = co_await client->send(request("/sse"));
        EXPECT_TRUE(stream);
        if (!stream) co_return 99;
        auto first = co_await stream->next_chunk();
        EXPECT_TRUE(first && *first);
        auto r = co_await (stream->next_chunk() || core::sleep_for(200ms));
        co_return r.index();
    }());
    EXPECT_EQ(second, 1u);
    EXPECT_LT(Clock::now() - start, 3s);
    EXPECT_TRUE(eventually([&] { return upstream->abandoned() == 2; })) << upstream->abandoned();
    EXPECT_EQ(client->idle_connections(), 0u);
}

}  // namespace
}  // namespace vorn::test
