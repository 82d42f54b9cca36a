// The Beast side of the HTTP server: listener, connections, body reading and writing.

#include "core/http/server.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <unordered_map>

#include "core/runtime.hpp"

namespace vorn::core::http {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using Strand = asio::strand<asio::io_context::executor_type>;
using Socket = asio::basic_stream_socket<tcp, Strand>;
using Clock = std::chrono::steady_clock;
using namespace asio::experimental::awaitable_operators;

std::string Peer::text() const {
    return bracket_host(address) + ":" + std::to_string(port);
}

std::string ListenError::text() const {
    if (os_code == 0) return message;
    return message + " (os error " + std::to_string(os_code) + ")";
}

std::string bracket_host(std::string_view host) {
    if (host.find(':') != std::string_view::npos && !host.starts_with('['))
        return "[" + std::string(host) + "]";
    return std::string(host);
}

namespace {

bool safe_header_text(std::string_view s) {
    return s.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

Peer peer_of(const Socket& socket) {
    Peer p;
    boost::system::error_code ec;
    auto ep = socket.remote_endpoint(ec);
    if (ec) return p;
    auto addr = ep.address();
    if (addr.is_v6() && addr.to_v6().is_v4_mapped())
        addr = asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6());
    p.address = addr.to_string();
    p.port = ep.port();
    p.loopback = addr.is_loopback();
    return p;
}

template <class Fields>
void copy_headers(const Fields& from, Headers& to) {
    for (const auto& f : from) to.add(std::string(f.name_string()), std::string(f.value()));
}

template <class Message>
void put_headers(Message& m, const Headers& headers) {
    for (const auto& h : headers) {
        if (h.name.empty() || !safe_header_text(h.name) || !safe_header_text(h.value)) continue;
        m.insert(h.name, h.value);
    }
}

}  // namespace

class Session;

struct Server::State : std::enable_shared_from_this<Server::State> {
    State(Runtime& rt, Router r, ServerOptions o)
        : runtime(rt), io(rt.io()), router(std::move(r)), options(std::move(o)) {}

    Runtime& runtime;
    asio::io_context& io;
    const Router router;
    const ServerOptions options;

    // Listener: the acceptor is touched only under `listen_mutex`, so that stop() can close
    // it at once from any thread while an accept is pending.
    std::mutex listen_mutex;
    std::shared_ptr<tcp::acceptor> acceptor;
    std::atomic<bool> is_running{false};
    std::atomic<std::uint16_t> bound_port{0};

    std::mutex sessions_mutex;
    std::condition_variable sessions_done;
    std::unordered_map<std::uint64_t, std::weak_ptr<Session>> sessions;
    std::uint64_t next_session = 0;
    std::atomic<std::size_t> session_count{0};

    void accept_next(std::shared_ptr<tcp::acceptor> a);
    void on_accept(std::shared_ptr<tcp::acceptor> a, Socket socket);
    void session_ended(std::uint64_t id);
    void stop_sessions(std::chrono::milliseconds grace);
};

// One connection: reads requests one after another, answers each, keeps the socket watched
// while a handler or a body producer runs.
class Session : public std::enable_shared_from_this<Session> {
public:
    Session(std::shared_ptr<Server::State> state, Socket socket, std::uint64_t id)
        : state_(std::move(state)),
          socket_(std::move(socket)),
          grace_timer_(socket_.get_executor()),
          hold_(socket_.get_executor()),
          id_(id) {
        peer_ = peer_of(socket_);
    }

    Strand executor() { return socket_.get_executor(); }

    asio::awaitable<void> run();

    // On the session's strand.
    void begin_stop(std::chrono::milliseconds grace) {
        stopping_ = true;
        if (!busy_) {
            close();
            return;
        }
        if (grace.count() <= 0) {
            cut();
            return;
        }
        grace_timer_.expires_after(grace);
        grace_timer_.async_wait([self = shared_from_this()](boost::system::error_code ec) {
            if (!ec) self->cut();
        });
    }
    void cut() {
        cut_ = true;
        close();
        hold_.cancel();
    }

    bool stopping() const { return stopping_; }
    bool cut_off() const { return cut_; }

    // Used by the body writer.
    Socket& socket() { return socket_; }

private:
    class StreamWriter;

    void close() {
        boost::system::error_code ec;
        socket_.shutdown(tcp::socket::shutdown_both, ec);
        socket_.close(ec);
    }

    asio::awaitable<void> handle_one(bhttp::request_parser<bhttp::string_body>& parser, bool& keep);
    asio::awaitable<void> watch_client();
    asio::awaitable<Response> run_handler(Request& request);
    asio::awaitable<bool> write_simple(Response& res, const Request& req, bool keep);
    asio::awaitable<bool> write_streamed(Response& res, const Request& req, bool keep, TraceEvent& trace);
    void finish_trace(TraceEvent& trace, Clock::time_point start);
    void add_cors(Response& res) const;

    std::shared_ptr<Server::State> state_;
    Socket socket_;
    beast::flat_buffer buffer_;
    asio::steady_timer grace_timer_;
    asio::steady_timer hold_;  // the watch's wait once the client has sent more
    Peer peer_;
    std::uint64_t id_;
    bool busy_ = false;
    bool stopping_ = false;
    bool cut_ = false;
};

// ---- listener -------------------------------------------------------------------------

void Server::State::accept_next(std::shared_ptr<tcp::acceptor> a) {
    std::lock_guard lock(listen_mutex);
    if (acceptor != a || !a->is_open()) return;
    a->async_accept(asio::make_strand(io),
                    [self = shared_from_this(), a](boost::system::error_code ec, Socket socket) {
                        if (ec == asio::error::operation_aborted) return;  // listener closed
                        if (ec) {
                            // Out of descriptors or an aborted handshake: try again shortly.
                            auto timer = std::make_shared<asio::steady_timer>(self->io, std::chrono::milliseconds(50));
                            timer->async_wait([self, a, timer](boost::system::error_code) { self->accept_next(a); });
                            return;
                        }
                        self->on_accept(a, std::move(socket));
                        self->accept_next(a);
                    });
}

void Server::State::on_accept(std::shared_ptr<tcp::acceptor> a, Socket socket) {
    boost::system::error_code ec;
    {
        std::lock_guard lock(listen_mutex);
        if (acceptor != a) return;  // stopped meanwhile: the socket closes here
    }
    socket.set_option(tcp::no_delay(true), ec);
    std::shared_ptr<Session> session;
    {
        std::lock_guard lock(sessions_mutex);
        auto id = next_session++;
        session = std::make_shared<Session>(shared_from_this(), std::move(socket), id);
        sessions.emplace(id, session);
        ++session_count;
    }
    auto ex = session->executor();
    asio::co_spawn(ex, [session]() -> asio::awaitable<void> { co_await session->run(); }, asio::detached);
}

void Server::State::session_ended(std::uint64_t id) {
    {
        std::lock_guard lock(sessions_mutex);
        sessions.erase(id);
        --session_count;
    }
    sessions_done.notify_all();
}

void Server::State::stop_sessions(std::chrono::milliseconds grace) {
    std::vector<std::shared_ptr<Session>> live;
    {
        std::lock_guard lock(sessions_mutex);
        for (auto& [id, weak] : sessions)
            if (auto s = weak.lock()) live.push_back(std::move(s));
    }
    for (auto& s : live) asio::post(s->executor(), [s, grace] { s->begin_stop(grace); });
}

// ---- session --------------------------------------------------------------------------

class Session::StreamWriter final : public BodyWriter {
public:
    StreamWriter(Session& s, bool chunked) : session_(s), chunked_(chunked) {}

    asio::awaitable<bool> write(std::string_view bytes) override {
        if (failed_ || aborted_) co_return false;
        if (bytes.empty()) co_return true;
        boost::system::error_code ec;
        if (chunked_) {
            auto chunk = bhttp::make_chunk(asio::buffer(bytes.data(), bytes.size()));
            co_await asio::async_write(session_.socket(), chunk, asio::redirect_error(asio::use_awaitable, ec));
        } else {
            co_await asio::async_write(session_.socket(), asio::buffer(bytes.data(), bytes.size()),
                                       asio::redirect_error(asio::use_awaitable, ec));
        }
        if (ec) {
            failed_ = true;
            co_return false;
        }
        co_return true;
    }
    void abort() override { aborted_ = true; }
    [[nodiscard]] bool failed() const override { return failed_; }
    [[nodiscard]] bool aborted() const { return aborted_; }

private:
    Session& session_;
    bool chunked_;
    bool failed_ = false;
    bool aborted_ = false;
};

asio::awaitable<void> Session::run() {
    try {
        for (;;) {
            bhttp::request_parser<bhttp::string_body> parser;
            parser.header_limit(static_cast<std::uint32_t>(state_->options.header_limit));
            // The body cap is checked after the head (so that the answer can be a 413 in the
            // route group's shape), then handed to the parser for chunked bodies.
            parser.body_limit(std::numeric_limits<std::uint64_t>::max());
            boost::system::error_code ec;
            co_await bhttp::async_read_header(socket_, buffer_, parser, asio::redirect_error(asio::use_awaitable, ec));
            if (ec == bhttp::error::header_limit) {
                Response big = state_->router.error(nullptr, 431, "request header fields too large");
                Request none;
                co_await write_simple(big, none, false);
                break;
            }
            if (ec) {
                if (ec != bhttp::error::end_of_stream && ec != asio::error::operation_aborted &&
                    ec != asio::error::eof && ec != asio::error::connection_reset && !stopping_ && socket_.is_open()) {
                    // A request that does not parse: answer 400 and close.
                    Response bad = state_->router.error(nullptr, 400, "malformed request");
                    Request none;
                    co_await write_simple(bad, none, false);
                }
                break;
            }
            busy_ = true;
            bool keep = false;
            co_await handle_one(parser, keep);
            busy_ = false;
            if (!keep || stopping_ || !socket_.is_open()) break;
        }
    } catch (const std::exception&) {
        // A failure on this connection ends it.
    }
    grace_timer_.cancel();
    close();
    state_->session_ended(id_);
}

void Session::add_cors(Response& res) const {
    if (!state_->options.cors) return;
    if (!res.headers.contains("access-control-allow-origin")) res.headers.add("access-control-allow-origin", "*");
    if (!res.headers.contains("vary"))
        res.headers.add("vary", "origin, access-control-request-method, access-control-request-headers");
}

void Session::finish_trace(TraceEvent& trace, Clock::time_point start) {
    trace.duration = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start);
    if (state_->options.trace) {
        try {
            state_->options.trace(trace);
        } catch (...) {
        }
    }
}

asio::awaitable<void> Session::handle_one(bhttp::request_parser<bhttp::string_body>& parser, bool& keep) {
    const auto start = Clock::now();
    const auto& head = parser.get();
    Request req;
    req.method = std::string(head.method_string());
    req.target = std::string(head.target());
    auto q = req.target.find('?');
    req.path = req.target.substr(0, q);
    if (q != std::string::npos) req.query = req.target.substr(q + 1);
    req.version = static_cast<int>(head.version());
    copy_headers(head, req.headers);
    req.peer = peer_;
    keep = head.keep_alive();

    TraceEvent trace;
    trace.method = req.method;
    trace.path = req.path;
    trace.peer = peer_;

    const Router& router = state_->router;
    const bool preflight = state_->options.cors && req.method == "OPTIONS" && req.headers.contains("origin") &&
                           req.headers.contains("access-control-request-method");
    const RouteGroup* group = router.match(req.method, req.path).group;

    // The body: refuse one that is announced too large before reading it.
    auto length = parser.content_length();
    if (length && *length > state_->options.body_limit) {
        Response res = router.error(group, 413, "request body too large");
        add_cors(res);
        trace.status = res.status;
        trace.head_latency = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start);
        keep = false;
        trace.completed = co_await write_simple(res, req, false);
        finish_trace(trace, start);
        co_return;
    }
    if (!parser.is_done()) {
        parser.body_limit(state_->options.body_limit);
        auto expect = req.headers.get("expect");
        if (expect && iequals(*expect, "100-continue")) {
            bhttp::response<bhttp::empty_body> cont{bhttp::status::continue_, head.version()};
            boost::system::error_code ec;
            co_await bhttp::async_write(socket_, cont, asio::redirect_error(asio::use_awaitable, ec));
            if (ec) {
                keep = false;
                co_return;
            }
        }
        boost::system::error_code ec;
        co_await bhttp::async_read(socket_, buffer_, parser, asio::redirect_error(asio::use_awaitable, ec));
        if (ec == bhttp::error::body_limit) {
            Response res = router.error(group, 413, "request body too large");
            add_cors(res);
            trace.status = res.status;
            keep = false;
            trace.completed = co_await write_simple(res, req, false);
            finish_trace(trace, start);
            co_return;
        }
        if (ec) {
            keep = false;
            trace.client_gone = true;
            finish_trace(trace, start);
            co_return;
        }
    }
    req.body = std::move(parser.get().body());

    Response res;
    if (preflight) {
        res.status = 200;
        res.headers.add("access-control-allow-origin", "*");
        res.headers.add("access-control-allow-methods", "*");
        res.headers.add("access-control-allow-headers", "*");
        res.headers.add("vary", "origin, access-control-request-method, access-control-request-headers");
        res.headers.add("content-length", "0");
    } else {
        // The handler runs while a read stays pending on the socket: a client that goes
        // away cancels it.
        auto outcome = co_await (run_handler(req) || watch_client());
        if (outcome.index() == 1) {
            keep = false;
            trace.client_gone = true;
            finish_trace(trace, start);
            co_return;
        }
        res = std::move(std::get<0>(outcome));
        add_cors(res);
    }
    trace.status = res.status;
    trace.head_latency = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start);
    if (stopping_) keep = false;
    if (auto conn = res.headers.get("connection"); conn && iequals(*conn, "close")) keep = false;
    if (res.stream && req.method == "HEAD") res.stream = nullptr;  // no body for HEAD
    if (res.stream) {
        bool kept = keep;
        trace.completed = co_await write_streamed(res, req, kept, trace);
        keep = kept && trace.completed;
    } else {
        trace.completed = co_await write_simple(res, req, keep);
        if (!trace.completed) keep = false;
    }
    finish_trace(trace, start);
}

asio::awaitable<Response> Session::run_handler(Request& request) {
    try {
        Response r = co_await state_->router.dispatch(request);
        co_return r;
    } catch (const std::exception&) {
    }
    // A handler that failed (or was cancelled): a 500 in the group's shape.
    auto match = state_->router.match(request.method, request.path);
    co_return state_->router.error(match.group, 500, "internal server error");
}

asio::awaitable<void> Session::watch_client() {
    // Completes (without throwing) when the client has gone away; cancelled otherwise.
    boost::system::error_code ec;
    for (;;) {
        co_await socket_.async_wait(tcp::socket::wait_read, asio::redirect_error(asio::use_awaitable, ec));
        // An error here is a closed socket, or the cancellation that comes when the work
        // ended first (the other branch has then already won).
        if (ec) co_return;
        char byte;
        ssize_t n = ::recv(socket_.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
        if (n == 0) co_return;  // orderly close
        if (n < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
            co_return;  // reset
        }
        // The client sent more (a pipelined request): nothing more can be learnt from the
        // socket until that is read, so wait for the work to end, or for a cut.
        hold_.expires_at(Clock::time_point::max());
        co_await hold_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        co_return;
    }
}

asio::awaitable<bool> Session::write_simple(Response& res, const Request& req, bool keep) {
    boost::system::error_code ec;
    if (req.method == "HEAD") {
        // The head of the answer only, with the length the body would have.
        bhttp::response<bhttp::empty_body> head;
        head.version(req.version == 10 ? 10 : 11);
        head.result(static_cast<unsigned>(res.status));
        put_headers(head, res.headers);
        head.erase(bhttp::field::transfer_encoding);
        if (head.find(bhttp::field::content_length) == head.end()) head.content_length(res.body.size());
        head.keep_alive(keep);
        bhttp::response_serializer<bhttp::empty_body> sr{head};
        co_await bhttp::async_write_header(socket_, sr, asio::redirect_error(asio::use_awaitable, ec));
        co_return !ec;
    }
    bhttp::response<bhttp::string_body> out;
    out.version(req.version == 10 ? 10 : 11);
    out.result(static_cast<unsigned>(res.status));
    put_headers(out, res.headers);
    out.erase(bhttp::field::transfer_encoding);
    out.body() = std::move(res.body);
    out.keep_alive(keep);
    out.prepare_payload();
    co_await bhttp::async_write(socket_, out, asio::redirect_error(asio::use_awaitable, ec));
    co_return !ec;
}

asio::awaitable<bool> Session::write_streamed(Response& res, const Request& req, bool keep, TraceEvent& trace) {
    bhttp::response<bhttp::empty_body> out;
    const bool http11 = req.version != 10;
    out.version(http11 ? 11 : 10);
    out.result(static_cast<unsigned>(res.status));
    put_headers(out, res.headers);
    out.erase(bhttp::field::transfer_encoding);
    const bool has_length = out.find(bhttp::field::content_length) != out.end();
    const bool chunked = !has_length && http11;
    if (chunked) out.chunked(true);
    if (!has_length && !http11) keep = false;
    out.keep_alive(keep);
    bhttp::response_serializer<bhttp::empty_body> sr{out};
    boost::system::error_code ec;
    co_await bhttp::async_write_header(socket_, sr, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return false;

    StreamWriter writer(*this, chunked);
    auto produce = [&]() -> asio::awaitable<void> {
        try {
            co_await res.stream(writer);
        } catch (...) {
            writer.abort();
        }
    };
    auto outcome = co_await (produce() || watch_client());
    if (outcome.index() == 1) {
        trace.client_gone = true;
        co_return false;
    }
    if (writer.failed() || writer.aborted() || cut_) co_return false;
    if (chunked) {
        auto last = bhttp::make_chunk_last();
        co_await asio::async_write(socket_, last, asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return false;
    } else if (!keep) {
        socket_.shutdown(tcp::socket::shutdown_send, ec);
    }
    co_return true;
}

// ---- server ---------------------------------------------------------------------------

Server::Server(Runtime& runtime, Router router, ServerOptions options)
    : state_(std::make_shared<State>(runtime, std::move(router), std::move(options))) {}

Server::~Server() {
    stop(std::chrono::milliseconds(0));
    if (state_->runtime.running() && !state_->runtime.on_io_thread()) wait();
}

std::expected<std::uint16_t, ListenError> Server::start(std::string_view host_in, std::uint16_t port) {
    std::string host(host_in);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    if (host == "localhost") host = "127.0.0.1";
    ListenError err;
    err.address = bracket_host(host) + ":" + std::to_string(port);
    boost::system::error_code ec;
    auto address = asio::ip::make_address(host, ec);
    if (ec) {
        err.message = "invalid listen address \"" + std::string(host_in) + "\"";
        return std::unexpected(err);
    }
    tcp::endpoint endpoint(address, port);
    auto acceptor = std::make_shared<tcp::acceptor>(state_->io);
    auto failed = [&](boost::system::error_code e) {
        err.os_code = e.category() == boost::system::system_category() ? e.value() : 0;
        err.message = e.message();
        return std::unexpected(err);
    };
    std::lock_guard lock(state_->listen_mutex);
    if (state_->is_running) {
        err.message = "the server is already running";
        return std::unexpected(err);
    }
    acceptor->open(endpoint.protocol(), ec);
    if (ec) return failed(ec);
    acceptor->set_option(asio::socket_base::reuse_address(true), ec);
    if (ec) return failed(ec);
    acceptor->bind(endpoint, ec);
    if (ec) return failed(ec);
    acceptor->listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return failed(ec);
    auto bound = acceptor->local_endpoint(ec).port();
    state_->acceptor = acceptor;
    state_->bound_port = bound;
    state_->is_running = true;
    // The first accept is started from the I/O threads, like every later one.
    asio::post(state_->io, [s = state_, acceptor] { s->accept_next(acceptor); });
    return bound;
}

void Server::stop() { stop(state_->options.grace); }

void Server::stop(std::chrono::milliseconds grace) {
    {
        std::lock_guard lock(state_->listen_mutex);
        state_->is_running = false;
        state_->bound_port = 0;
        if (state_->acceptor) {
            boost::system::error_code ec;
            state_->acceptor->close(ec);
            state_->acceptor.reset();
        }
    }
    state_->stop_sessions(grace);
}

void Server::wait() {
    std::unique_lock lock(state_->sessions_mutex);
    state_->sessions_done.wait(lock, [&] { return state_->session_count.load() == 0; });
}

asio::awaitable<void> Server::wait_async() {
    while (state_->session_count.load() != 0) co_await sleep_for(std::chrono::milliseconds(10));
}

bool Server::running() const { return state_->is_running; }
std::uint16_t Server::port() const { return state_->bound_port; }
std::size_t Server::connections() const { return state_->session_count; }

}  // namespace vorn::core::http
