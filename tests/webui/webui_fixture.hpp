/*
 * Drives a real server over real sockets: a Call becomes request text, goes out on a Connection,
 * and the bytes read back are split into a RawResponse. The reader stops at the peer's close,
 * which is why requests ask for "Connection: close". The test class owns the command runtime, the
 * server and a manual clock that the server shares, so moving the clock moves token expiry. A test
 * that wants its own configuration must call make_runtime() before start(), because the first
 * runtime made is kept. The request helpers need a started server.
 */
#pragma once
// The web interface server on a free loopback port, started through a command runtime in a
// temp home, and a blocking raw HTTP connection for requests with exactly the headers a test
// wants.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "app/all_commands.hpp"
#include "commands/runtime_fixture.hpp"
#include "core/http/headers.hpp"
#include "core/json/parse.hpp"
#include "core/json/write.hpp"
#include "core/text/text.hpp"
#include "core/time/clock.hpp"
#include "support/free_port.hpp"
#include "webui/server.hpp"

namespace vorn::test {

namespace webui = vorn::webui;
namespace http = vorn::core::http;
using namespace std::chrono_literals;

struct RawResponse {
    // Stays 0 when there was no connection or no complete head, so a comparison with a real status
    // fails plainly.
    int status = 0;
    http::Headers headers;
    std::string body;
    std::string raw;
};

// Reads an answer's status, headers and body (by content-length, chunked or until close).
inline RawResponse parse_response(const std::string& raw) {
    RawResponse r;
    r.raw = raw;
    auto head_end = raw.find("\r\n\r\n");
    if (head_end == std::string::npos) return r;
    std::string head = raw.substr(0, head_end);
    std::string rest = raw.substr(head_end + 4);
    auto line_end = head.find("\r\n");
    std::string status_line = head.substr(0, line_end);
    // "HTTP/1.1 " takes 9 characters, so the code is at 9 to 11 and the line needs at least 12.
    if (status_line.size() >= 12) r.status = std::stoi(status_line.substr(9, 3));
    // A head with a status line alone has no line break, and starting at its end skips the header
    // loop.
    std::size_t at = line_end == std::string::npos ? head.size() : line_end + 2;
    while (at < head.size()) {
        auto e = head.find("\r\n", at);
        // The last header line has no line break, as the head was cut before the blank line.
        // Moving 2 past the end then finishes the loop.
        if (e == std::string::npos) e = head.size();
        std::string line = head.substr(at, e - at);
        auto colon = line.find(':');
        if (colon != std::string::npos)
            r.headers.add(line.substr(0, colon), std::string(core::text::trim(line.substr(colon + 1))));
        at = e + 2;
    }
    if (auto te = r.headers.get("transfer-encoding"); te && *te == "chunked") {
        std::size_t p = 0;
        while (p < rest.size()) {
            auto e = rest.find("\r\n", p);
            if (e == std::string::npos) break;
            // Sizes are hex. In "5\r\nhello\r\n0\r\n\r\n" the size line ends at 1, the 5 bytes
            // start at 3, and the next size is at 1 + 2 + 5 + 2 = 10, where the 0 ends the body.
            std::size_t n = std::stoul(rest.substr(p, e - p), nullptr, 16);
            if (n == 0) break;
            r.body += rest.substr(e + 2, n);
            p = e + 2 + n + 2;
        }
    } else if (auto cl = r.headers.get("content-length")) {
        // An answer cut short gives the bytes that came, and an answer to HEAD gives an empty body
        // despite its length header.
        r.body = rest.substr(0, std::stoul(std::string(*cl)));
    } else {
        r.body = rest;
    }
    return r;
}

// A blocking connection with a receive time-out.
class Connection {
public:
    // `source`: the local address to connect from (another loopback address plays another peer).
    explicit Connection(std::uint16_t port, const char* address = "127.0.0.1", std::chrono::milliseconds timeout = 5s,
                        const char* source = nullptr) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        // Splits the time-out into whole seconds and microseconds: 300 ms becomes 0 s and 300'000
        // µs.
        timeval tv{static_cast<time_t>(timeout.count() / 1000), static_cast<suseconds_t>((timeout.count() % 1000) * 1000)};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        if (source) {
            sockaddr_in from{};
            from.sin_family = AF_INET;
            ::inet_pton(AF_INET, source, &from.sin_addr);
            // The source port is left at 0 for the kernel to choose. If the address can't be
            // bound, the object stays unconnected, which callers see through connected().
            if (::bind(fd_, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) return;
        }
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        ::inet_pton(AF_INET, address, &addr.sin_addr);
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    }
    ~Connection() { close(); }
    // A copy would close the same descriptor a second time.
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    bool connected() const { return connected_; }
    void send(std::string_view bytes) {
        while (!bytes.empty()) {
            // send may take part of the bytes, so the loop goes on with the rest. MSG_NOSIGNAL
            // turns a write to a closed peer into an error, where SIGPIPE would end the test
            // program. After an error the remaining bytes are dropped, and the caller learns of it
            // from the answer.
            auto n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (n <= 0) return;
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
    }
    // Everything until the peer closes (or the time-out).
    std::string read_all() {
        std::string out;
        char chunk[65536];
        for (;;) {
            auto n = ::recv(fd_, chunk, sizeof chunk, 0);
            if (n < 0 && errno == EINTR) continue;  // a signal, not the end of the answer
            // 0 is the peer's close and a negative value is the time-out or an error. Either way
            // the bytes received so far are returned.
            if (n <= 0) break;
            out.append(chunk, static_cast<std::size_t>(n));
        }
        return out;
    }
    // True when the peer closed the connection (read gives 0) within the time-out.
    bool closed_by_peer() {
        char c;
        // A time-out, a reset or a byte of data all give false, so this is for connections on
        // which no answer is expected.
        return ::recv(fd_, &c, 1, 0) == 0;
    }
    void close() {
        if (fd_ >= 0) ::close(fd_);
        // Marks the descriptor as gone, so the destructor after an explicit close() can't close a
        // number that has since been given to something else.
        fd_ = -1;
    }

private:
    int fd_ = -1;
    bool connected_ = false;
};

struct Call {
    std::string method = "POST";
    std::string path = "/";
    std::string body;
    std::optional<std::string> content_type = "application/json";
    std::vector<std::pair<std::string, std::string>> headers;  // beside Host, Content-Type, Content-Length
    std::string host = "127.0.0.1";
    std::chrono::milliseconds timeout = 5s;  // for the answer
};

inline std::string request_text(const Call& call) {
    std::string text = call.method + " " + call.path + " HTTP/1.1\r\nHost: " + call.host + "\r\nConnection: close\r\n";
    if (call.content_type) text += "Content-Type: " + *call.content_type + "\r\n";
    for (const auto& [n, v] : call.headers) text += n + ": " + v + "\r\n";
    // A POST with no body still sends "Content-Length: 0". GET and HEAD send no length, so a body
    // set on them would go out unannounced.
    if (call.method != "GET" && call.method != "HEAD") text += "Content-Length: " + std::to_string(call.body.size()) + "\r\n";
    text += "\r\n" + call.body;
    return text;
}

inline RawResponse send_call(std::uint16_t port, const Call& call, const char* address = "127.0.0.1",
                             const char* source = nullptr) {
    Connection c(port, address, call.timeout, source);
    // A refused connection gives an empty response with status 0 and no exception.
    if (!c.connected()) return {};
    c.send(request_text(call));
    return parse_response(c.read_all());
}

// Peers for the access decision: a request with "x-test-peer: <address>" is judged as coming
// from that address (not loopback unless it is 127.x or ::1).
inline http::Peer test_peer(const http::Request& request) {
    // Without the header the real peer of the connection counts, so ordinary requests are judged
    // unchanged.
    auto given = request.headers.get("x-test-peer");
    if (!given) return request.peer;
    http::Peer p;
    p.address = std::string(*given);
    p.loopback = p.address.starts_with("127.") || p.address == "::1";
    return p;
}

class WebUiTest : public ::testing::Test {
protected:
    void TearDown() override { stop(); }

    // A runtime whose configuration `edit` shapes; nothing started yet.
    void make_runtime(const std::function<void(routing::AppConfig&)>& edit = {},
                      commands::RuntimeOptions options = {}) {
        // The first call wins: once a runtime exists, a later edit or options are ignored. start()
        // relies on this to call it every time.
        if (!app) app = std::make_unique<RuntimeFixture>(edit, std::move(options));
    }

    // Starts the web interface (making the runtime first when needed) on a free port.
    webui::WebUiServer& start(webui::WebUiOptions options = {}, std::uint16_t port = 0) {
        make_runtime();
        // The defaults fill only what the test left unset, so a test can replace one option and
        // keep the others. The registry and the clock are passed as pointers to members of this
        // object.
        if (!options.commands) options.commands = &command_registry;
        if (!options.clock) options.clock = &clock;
        if (!options.peer) options.peer = test_peer;
        auto started = app->runtime.block_on(webui::start_web_ui(app->app, port ? port : free_port(), std::move(options)));
        // Throws because ASSERT macros can't be used in a function that returns a value. Tests of
        // a failing start call start_web_ui themselves.
        if (!started) throw std::runtime_error(started.error().chain());
        web.emplace(std::move(*started));
        return *web;
    }

    // Does nothing without a server, so a test may stop early and TearDown may call it again. The
    // runtime is kept, which lets start() follow on the same home.
    void stop() {
        if (web) {
            web->stop();
            web->wait_for(10s);
            web.reset();
        }
    }

    RawResponse call(const Call& c, const char* address = "127.0.0.1") { return send_call(web->port(), c, address); }

    RawResponse get(std::string path) {
        Call c;
        c.method = "GET";
        c.path = std::move(path);
        c.content_type.reset();
        return call(c);
    }

    RawResponse post_json(std::string path, std::string body, std::vector<std::pair<std::string, std::string>> headers = {}) {
        Call c;
        c.path = std::move(path);
        c.body = std::move(body);
        c.headers = std::move(headers);
        return call(c);
    }

    // Logs in with the key and gives the token ("" when refused).
    std::string login(std::string_view key) {
        // The key is quoted as JSON, so quotes or backslashes in it can't break the request body.
        auto r = post_json("/api/login", std::string(R"({"key":)") + core::json::quoted(key) + "}");
        if (r.status != 200) return {};
        auto v = core::json::parse(r.body);
        if (!v) return {};
        auto* token = v->get_string("token");
        return token ? *token : std::string();
    }

    RawResponse invoke(std::string_view token, std::string body) {
        return post_json("/api/invoke", std::move(body), {{"Authorization", "Bearer " + std::string(token)}});
    }

    void save_config(const std::function<void(routing::AppConfig&)>& edit) {
        // Changes the configuration of the running command runtime, so a server already started on
        // it can be tested against new settings.
        app->app.config->update([&](routing::AppConfig& c) { edit(c); });
    }

    // Declared before web, as are the clock and the runtime. Members are destroyed in reverse
    // order, so what the server points to outlives it.
    const commands::CommandRegistry command_registry = vorn::app::all_commands();
    core::time::ManualClock clock{core::time::from_ms(1'700'000'000'000)};
    std::unique_ptr<RuntimeFixture> app;
    std::optional<webui::WebUiServer> web;
};

}  // namespace vorn::test
