// Requests read one way only, on the gateway's port and the web interface's port alike: a head
// whose body or connection a proxy in front could read otherwise is refused and the connection
// closed, so that bytes after it (a request smuggled in its body) are never answered; chunked
// bodies and plain lengths, pipelined, still work. Over a raw socket, as a hostile client sends.

#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

#include "gateway/server/server.hpp"
#include "gateway/server/state.hpp"
#include "webui_fixture.hpp"

namespace vorn::test {
namespace {

// What came back on a connection: the statuses of the answers, in order, and whether the server
// closed it.
struct Exchange {
    std::vector<int> statuses;
    bool closed = false;
    std::string raw;
};

// The statuses of every answer in `raw` (each answer's status line, wherever it starts: a body
// with a length does not end in a line break).
std::vector<int> statuses_in(const std::string& raw) {
    std::vector<int> out;
    for (std::size_t at = raw.find("HTTP/1."); at != std::string::npos; at = raw.find("HTTP/1.", at + 1)) {
        if (at + 12 > raw.size() || raw[at + 8] != ' ') continue;
        bool digits = true;
        for (std::size_t i = at + 9; i < at + 12; ++i) digits = digits && std::isdigit(static_cast<unsigned char>(raw[i]));
        if (digits && (at + 12 == raw.size() || raw[at + 12] == ' ')) out.push_back(std::stoi(raw.substr(at + 9, 3)));
    }
    return out;
}

Exchange exchange_on(std::uint16_t port, const std::string& bytes) {
    Exchange out;
    Connection c(port, "127.0.0.1", 5s);
    if (!c.connected()) return out;
    c.send(bytes);
    out.raw = c.read_all();
    out.closed = c.closed_by_peer();
    out.statuses = statuses_in(out.raw);
    return out;
}

// A server under test: its port and the requests it answers without an upstream.
struct Served {
    const char* name;
    std::uint16_t port;
    std::string post;  // a POST whose body the route reads, for "POST <post> HTTP/1.1"
    std::string body;
    std::string get;   // a GET answered 200
};

class RequestFraming : public WebUiTest {
protected:
    std::vector<Served> servers() {
        start();
        auto started = app->runtime.block_on(gateway::start_gateway_server(app->app.gateway));
        if (!started) throw std::runtime_error(started.error().chain());
        const std::uint16_t gateway_port = app->app.gateway->control.read().bound_port;
        return {
            {"gateway", gateway_port, "/v1/messages/count_tokens",
             R"({"model":"m","messages":[{"role":"user","content":"hi"}]})", "/v1/models"},
            {"web interface", web->port(), "/api/login", R"({"key":"not-the-key"})", "/api/health"},
        };
    }
};

std::string chunked(const std::string& body) {
    char size[16];
    std::snprintf(size, sizeof size, "%zx", body.size());
    return std::string(size) + "\r\n" + body + "\r\n0\r\n\r\n";
}

TEST_F(RequestFraming, HeadsThatCouldBeReadTwoWaysAreRefusedAndNothingAfterThemIsAnswered) {
    for (const Served& s : servers()) {
        SCOPED_TRACE(s.name);
        const std::string smuggled = "GET " + s.get + "?SMUGGLED HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
        const std::string post = "POST " + s.post + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n";
        const std::string length = "Content-Length: " + std::to_string(s.body.size()) + "\r\n";
        struct Case {
            const char* what;
            std::string bytes;
            int status;
        };
        const std::vector<Case> cases{
            {"an unknown coding", post + "Transfer-Encoding: xchunked\r\n\r\n" + smuggled, 400},
            {"chunked, then identity", post + "Transfer-Encoding: chunked, identity\r\n\r\n" + smuggled, 400},
            {"identity with a length", post + "Transfer-Encoding: identity\r\n" + length + "\r\n" + s.body + smuggled, 400},
            {"a length, then identity", post + length + "Transfer-Encoding: identity\r\n\r\n" + s.body + smuggled, 400},
            {"chunked with a length", post + "Transfer-Encoding: chunked\r\n" + length + "\r\n" + chunked(s.body) + smuggled,
             400},
            {"chunked twice", post + "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked(s.body) +
                                  smuggled,
             400},
            {"a coding before chunked", post + "Transfer-Encoding: gzip, chunked\r\n\r\n" + chunked(s.body) + smuggled, 501},
            {"chunked in HTTP/1.0",
             "POST " + s.post + " HTTP/1.0\r\nHost: 127.0.0.1\r\nConnection: keep-alive\r\nTransfer-Encoding: chunked\r\n\r\n" +
                 chunked(s.body) + smuggled,
             400},
            {"two different lengths", post + length + "Content-Length: 1\r\n\r\n" + s.body + smuggled, 400},
            {"no host", "GET " + s.get + " HTTP/1.1\r\n\r\n" + smuggled, 400},
            {"two hosts", "GET " + s.get + " HTTP/1.1\r\nHost: 127.0.0.1\r\nHost: example.com\r\n\r\n" + smuggled, 400},
        };
        for (const auto& c : cases) {
            const Exchange got = exchange_on(s.port, c.bytes);
            EXPECT_EQ(got.statuses, std::vector<int>{c.status}) << c.what << "\n" << got.raw;
            EXPECT_TRUE(got.closed) << c.what;
            EXPECT_EQ(got.raw.find("SMUGGLED"), std::string::npos) << c.what;
        }
    }
}

TEST_F(RequestFraming, ChunkedBodiesAndLengthsStillWorkPipelined) {
    for (const Served& s : servers()) {
        SCOPED_TRACE(s.name);
        const std::string post = "POST " + s.post + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n";
        const std::string get = "GET " + s.get + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
        const std::string last = "GET " + s.get + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
        // The POST's own answer: what the route makes of the body (never a refused head).
        const int answered = exchange_on(s.port, post + "Connection: close\r\nContent-Length: " + std::to_string(s.body.size()) +
                                                  "\r\n\r\n" + s.body)
                                 .statuses.at(0);
        EXPECT_NE(answered, 400);
        struct Case {
            const char* what;
            std::string bytes;
            std::vector<int> statuses;
        };
        const std::vector<Case> cases{
            {"chunked", post + "Transfer-Encoding: chunked\r\n\r\n" + chunked(s.body) + get + last, {answered, 200, 200}},
            {"chunked in capitals", post + "Transfer-Encoding: CHUNKED\r\n\r\n" + chunked(s.body) + get + last,
             {answered, 200, 200}},
            {"chunked in mixed case", post + "transfer-encoding: Chunked\r\n\r\n" + chunked(s.body) + last, {answered, 200}},
            {"a length", post + "Content-Length: " + std::to_string(s.body.size()) + "\r\n\r\n" + s.body + get + last,
             {answered, 200, 200}},
            {"plain heads", get + get + last, {200, 200, 200}},
            // Several Connection fields are read together: close wins, whatever comes first.
            {"keep-alive, then close",
             "GET " + s.get + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: keep-alive\r\nConnection: close\r\n\r\n" + get,
             {200}},
            {"HTTP/1.0 kept alive, then closed",
             "GET " + s.get + " HTTP/1.0\r\nConnection: keep-alive\r\nConnection: close\r\n\r\n" + get, {200}},
        };
        for (const auto& c : cases) {
            const Exchange got = exchange_on(s.port, c.bytes);
            EXPECT_EQ(got.statuses, c.statuses) << c.what << "\n" << got.raw;
            EXPECT_TRUE(got.closed) << c.what;
        }
    }
}

}  // namespace
}  // namespace vorn::test
