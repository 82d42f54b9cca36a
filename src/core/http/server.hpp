#pragma once
// The HTTP/1.1 server: our own request and response types, a router with route groups, the
// CORS and request-trace layers, streaming response bodies and graceful stop.
//
// Handlers are coroutines (asio::awaitable) but never see Beast or a socket: they get a
// Request (with the peer address) and return a Response, whose body is either a string or a
// producer coroutine that writes chunks as they become ready. A request is cancelled when its
// client goes away: a read stays pending on the socket while the handler and the producer
// run, and when it finds the connection closed the handler's (or producer's) coroutine is
// cancelled, so whatever it awaits (an upstream read, a timer) fails with operation_aborted.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/http/body_limit.hpp"
#include "core/http/headers.hpp"
#include "core/http/server_limits.hpp"

namespace vorn::core {
class Runtime;
}

namespace vorn::core::http {

namespace asio = boost::asio;


// The other end of a connection.
struct Peer {
    std::string address;      // "127.0.0.1", "::1" (an IPv4-mapped IPv6 address as IPv4)
    std::uint16_t port = 0;
    bool loopback = false;    // 127.0.0.0/8 or ::1
    // "127.0.0.1:5000", "[::1]:5000"
    [[nodiscard]] std::string text() const;
};

struct Request {
    std::string method;       // as sent, e.g. "POST"
    std::string target;       // as sent: path and query
    std::string path;         // the target without its query
    std::string query;        // after "?", without it; empty when there is none
    int version = 11;         // 10 or 11
    Headers headers;
    std::string body;
    Peer peer;
};

// Hands the bytes of a streamed response body to the client as they are produced.
class BodyWriter {
public:
    virtual ~BodyWriter() = default;
    // Sends the bytes now (empty input sends nothing). False when they can no longer be
    // delivered (the client went away, the server is cutting the connection): the producer
    // should return then.
    virtual asio::awaitable<bool> write(std::string_view bytes) = 0;
    // Sends the last bytes of the body and ends it, in one write where the connection allows
    // (nothing may be written after). False as for write().
    virtual asio::awaitable<bool> write_end(std::string_view bytes) { co_return co_await write(bytes); }
    // Breaks the response off: the body is not ended properly (no last chunk) and the
    // connection is closed once the producer returns, so the client sees an incomplete body.
    virtual void abort() = 0;
    [[nodiscard]] virtual bool failed() const = 0;
    // Whether cancel_producer() works: a writer that cannot leaves a producer that must stop
    // its work on a failed write to keep that work under a cancellation of its own.
    [[nodiscard]] virtual bool cancels_producer() const { return false; }
    // Cancels the producer as a client that goes away does (what it awaits ends with the
    // cancellation), for a producer that found the client gone by a write of its own while it
    // waits for something else. After the producer has returned the connection goes on as
    // after a failed write.
    virtual void cancel_producer() {}
};

// Produces a streamed body. Throwing from it aborts the body as abort() does.
using BodyProducer = std::function<asio::awaitable<void>(BodyWriter&)>;

struct Response {
    int status = 200;
    Headers headers;
    std::string body;
    // When set, the body comes from this producer and `body` is ignored. Without a
    // "content-length" header the body is sent chunked (HTTP/1.1) or until the connection
    // closes (HTTP/1.0).
    BodyProducer stream;
    // For a streamed body: how long its head may be held back to go out in the same write as
    // the first body bytes (or the body's end). After that it is sent on its own. Zero: at once.
    std::chrono::milliseconds head_hold{0};

    static Response text(int status, std::string body, std::string content_type = "text/plain; charset=utf-8");
    static Response json(int status, std::string body);
    static Response streaming(int status, Headers headers, BodyProducer producer);
};

using Handler = std::function<asio::awaitable<Response>(Request&)>;
// A handler's answer that is ready without waiting, as a handler returns it.
asio::awaitable<Response> ready_response(Response response);
// Runs before the handlers of its group, and before the 405 answer for a path of the group
// with a wrong method. A response given back answers the request there.
using Guard = std::function<std::optional<Response>(const Request&)>;
// The error answers of a group (405, 413, a handler that failed): status and an English
// message in, the response in the group's own shape out.
using ErrorBody = std::function<Response(int status, std::string_view message)>;

// Why a request body could not be read, other than for its size (that is a 413).
enum class BodyFailure {
    TimedOut,   // no body bytes within the body deadline
    Malformed,  // a broken chunked encoding
    Lost,       // the connection failed or closed mid-body (the answer cannot be delivered)
};
// A group's own answer to a body that could not be read: the request (head only, empty body),
// the reason and a short English text of the failure in, the response out. The connection is
// closed after it. Without one, the group's error shape gives 408 or 400.
using BodyFailureAnswer = std::function<Response(const Request& head, BodyFailure kind, std::string_view error)>;

class Router;

class RouteGroup {
public:
    // An exact path (compared without the query) with one method.
    RouteGroup& route(std::string method, std::string path, Handler handler);
    // An exact path with any method.
    RouteGroup& route_any(std::string path, Handler handler);
    // Every path that no route of any group matches, with any method (one per router).
    RouteGroup& catch_all(Handler handler);
    RouteGroup& guard(Guard guard);
    // Runs on the head, before any body byte is read (and before a 405): a response given back
    // answers the request at once, and a body it announced is never read (the connection is
    // closed after the answer). The guards of guard() run after the body, in the handler's turn.
    RouteGroup& head_guard(Guard guard);
    RouteGroup& error_body(ErrorBody make);
    RouteGroup& body_failure(BodyFailureAnswer answer);

private:
    friend class Router;
    struct Route {
        std::string method;  // empty: any
        std::string path;
        Handler handler;
    };
    std::vector<Route> routes_;
    std::optional<Handler> catch_all_;
    std::vector<Guard> guards_;
    std::vector<Guard> head_guards_;
    ErrorBody error_body_;
    BodyFailureAnswer body_failure_;
};

class Router {
public:
    Router();
    ~Router();
    Router(Router&&) noexcept;
    Router& operator=(Router&&) noexcept;

    // A new group; the reference stays valid while the router lives.
    RouteGroup& group();
    // The error shape for requests outside every group (unknown paths without a catch-all,
    // malformed requests).
    Router& error_body(ErrorBody make);

    // What a request reaches. A HEAD request reaches the GET route of its path when the path
    // has no route for HEAD itself.
    struct Match {
        const RouteGroup* group = nullptr;  // null: no group
        const Handler* handler = nullptr;   // null: answer with `status`
        int status = 0;                     // 404 or 405 when handler is null
        std::string allow;                  // the methods of the path, for a 405
    };
    [[nodiscard]] Match match(std::string_view method, std::string_view path) const;

    // Runs the guards of the matched group, then the handler, the 404 or the 405 answer.
    asio::awaitable<Response> dispatch(Request& request) const;

    // The error answer of a group (or of the router when group is null).
    [[nodiscard]] Response error(const RouteGroup* group, int status, std::string_view message) const;

    // The head guards of the group (null: none), in order; the first refusal.
    [[nodiscard]] std::optional<Response> check_head(const RouteGroup* group, const Request& head) const;
    // The answer to a body that could not be read: the group's own, else 408 (timed out) or 400
    // in its error shape.
    [[nodiscard]] Response body_failure(const RouteGroup* group, const Request& head, BodyFailure kind,
                                        std::string_view error) const;

private:
    [[nodiscard]] Match match_method(std::string_view method, std::string_view path) const;

    std::vector<std::unique_ptr<RouteGroup>> groups_;
    ErrorBody error_body_;
};

// One record per request, given to the trace sink when the request has ended. Holds no
// header values and no query (queries can carry keys).
struct TraceEvent {
    std::string method;
    std::string path;
    Peer peer;
    int status = 0;                          // 0 when no response was started
    std::chrono::microseconds head_latency{};  // request received -> response head ready
    std::chrono::microseconds duration{};      // request received -> body ended
    bool completed = false;                  // the whole response reached the client
    bool client_gone = false;                // the client went away first
};
using TraceSink = std::function<void(const TraceEvent&)>;

struct ServerOptions {
    // Open connections get this long after stop() before they are cut.
    std::chrono::milliseconds grace{5000};
    // Request bodies above this are answered with 413 in the route group's error shape.
    std::size_t body_limit = max_body_bytes;
    std::size_t header_limit = 256u * 1024u;

    // Deadlines and caps on what clients may hold.
    ServerLimits limits;

    // Called once, on an I/O thread, when the listener fails for good (not for the passing
    // failures of a full descriptor table): the server has stopped accepting and running() is
    // false; open connections go on. The text says why.
    std::function<void(std::string_view error)> on_failure;
    // For tests: consulted after every accept; a non-zero errno makes that accept fail with it.
    std::function<int()> accept_fault;
    // For tests: rewrites the peer of every accepted connection (how a LAN peer is played on
    // loopback).
    std::function<void(Peer&)> peer_override;
    // CORS layer: preflights (OPTIONS with Origin and Access-Control-Request-Method) are
    // answered without reaching a handler, allowing any origin, method and header; every
    // other response carries "access-control-allow-origin: *".
    bool cors = false;
    // Request-trace layer.
    TraceSink trace;
};

// A failed bind, with what explanations need.
struct ListenError {
    std::string address;  // "127.0.0.1:8080", "[::1]:8080"
    int os_code = 0;      // the operating-system error number; 0 when none
    std::string message;  // "Address already in use", or why the address was refused
    [[nodiscard]] std::string text() const;  // "<message> (os error N)" or just the message
};

class Server {
public:
    Server(Runtime& runtime, Router router, ServerOptions options = {});
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;
    // Stops (cutting open connections at once) and, when the runtime runs and this is not
    // one of its threads, waits for the connections to end.
    ~Server();

    // Binds host:port (port 0: any free port; host an IP address, "[::1]" or "localhost")
    // with reuse_address, and starts accepting. Returns the bound port. A second start while
    // running fails.
    std::expected<std::uint16_t, ListenError> start(std::string_view host, std::uint16_t port);

    // Closes the listener at once (running() is false and the port free on return), ends
    // idle connections, gives busy ones the grace period, then cuts them. Any thread.
    void stop();
    void stop(std::chrono::milliseconds grace);

    // Waits until every connection has ended. Not on an I/O thread.
    void wait();
    asio::awaitable<void> wait_async();

    [[nodiscard]] bool running() const;
    [[nodiscard]] std::uint16_t port() const;  // 0 when not running
    [[nodiscard]] std::size_t connections() const;
    // Bytes of request bodies being read or held now (counted against total_body_limit).
    [[nodiscard]] std::size_t body_bytes_held() const;
    // The connection limit in force (limits.connection_limit, kept below the open-file limit).
    [[nodiscard]] std::size_t connection_limit() const;

    struct State;

private:
    std::shared_ptr<State> state_;
};

// The connection limit for `wanted` under an open-file limit: every connection may hold an
// upstream socket besides its own, and 64 descriptors stay free for files, so at most
// (open_file_limit - 64) / 2, and never less than 1. An open-file limit of 0 means none.
std::size_t connection_cap(std::size_t wanted, std::uint64_t open_file_limit);

// Brackets an IPv6 address for URLs and socket addresses ("::1" -> "[::1]"); other hosts
// (and already bracketed ones) are returned as they are.
std::string bracket_host(std::string_view host);

}  // namespace vorn::core::http
