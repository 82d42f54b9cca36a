// A connection's requests: reading each head and body under the deadlines and the body budget,
// the answers given before a body is read, and running the handler while the hang-up watch
// looks after the client.

#include "core/http/session.hpp"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/read_size.hpp>

#include <limits>
#include <tuple>
#include <utility>

#include "core/http/request_head.hpp"

namespace vorn::core::http {

namespace {

// How long a connection closed after an answer (its body unread) is still drained, so that
// the client reads the answer instead of a reset.
constexpr std::chrono::milliseconds linger_time{2000};
// The share of the body budget a chunked body (of unknown size) takes at a time.
constexpr std::size_t chunked_step = 1024u * 1024u;
// Beast reads at most this much at a time: a chunked body's share stays this far ahead.
constexpr std::size_t read_ahead = 128u * 1024u;

bool is_beast_parse_error(const boost::system::error_code& ec) {
    return ec.category() == bhttp::make_error_code(bhttp::error::bad_chunk).category() &&
           ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message && ec != bhttp::error::need_more;
}

std::string duration_text(std::chrono::milliseconds d) {
    if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + " s";
    return std::to_string(d.count()) + " ms";
}

}  // namespace

asio::awaitable<void> Session::run() {
    try {
        // Writes are tried at once and waited for only when the socket cannot take them.
        boost::system::error_code nb;
        socket_.non_blocking(true, nb);
        // Reads learn from the kernel when they have emptied the socket (see quiet_read.hpp).
        enable_quiet_reads(socket_);
        arm(Phase::Head, accepted_ + state_->options.limits.head_timeout);
        bool first = true;
        for (;;) {
            if (!first) {
                if (buffer_.size() == 0) {
                    if (buffer_.capacity() > session_carry_capacity) buffer_.shrink_to_fit();
                    // A client waits for a place at the connection limit: this one gives way.
                    if (state_->shed_wanted.exchange(false)) break;
                    idle_since_ = Clock::now().time_since_epoch().count();
                    idle_ = true;
                    arm(Phase::Idle, Clock::now() + state_->options.limits.idle_timeout);
                    // The wait for the next request is a read into the buffer: the socket is
                    // already watched for input, so this costs no change of its registration.
                    // The watch's read left pending by the work before is this read.
                    boost::system::error_code ec;
                    if (next_done_) {
                        ec = next_ec_;
                    } else if (watch_ == WatchState::Carried) {
                        co_await carried_read();
                        ec = next_ec_;
                    } else {
                        const std::size_t got = co_await quiet_.async_read_some(
                            socket_, buffer_.prepare(beast::read_size(buffer_, session_read_chunk)),
                            asio::redirect_error(asio::use_awaitable, ec));
                        buffer_.commit(got);
                    }
                    idle_ = false;
                    if (ec || timed_out_ || stopping_ || !socket_.is_open()) break;
                }
                arm(Phase::Head, Clock::now() + state_->options.limits.head_timeout);
            }
            next_done_ = false;
            first = false;
            head_memory_.release();  // the previous request's heads are gone
            // The head's fields go straight into the request's header list (which keeps its room
            // from request to request).
            request_.headers.clear();
            // A plain head the buffer holds whole, with its body, is read where it lies; any
            // other goes to Beast's parser.
            std::optional<RequestParser> parser;
            HeadFacts facts;
            if (const auto plain = read_plain_request_head(
                    {static_cast<const char*>(buffer_.data().data()), buffer_.size()},
                    static_cast<std::uint32_t>(state_->options.header_limit), request_.headers)) {
                begin_request(plain->method, plain->target, plain->version);
                buffer_.consume(plain->size);
                facts = HeadFacts{plain->length, !plain->length || *plain->length == 0};
            } else {
                request_.headers.clear();
                parser.emplace(std::piecewise_construct, std::make_tuple(), std::make_tuple(head_allocator()));
                parser->header_limit(static_cast<std::uint32_t>(state_->options.header_limit));
                // The body cap is checked after the head (so that the answer can be a 413 in the
                // route group's shape), then handed to the parser for chunked bodies.
                parser->body_limit(std::numeric_limits<std::uint64_t>::max());
                parser->fields_into(request_.headers);
                boost::system::error_code ec;
                if (!parse_buffered_head(*parser, ec)) {
                    co_await bhttp::async_read_header(socket_, buffer_, *parser,
                                                      asio::redirect_error(asio::use_awaitable, ec));
                    if (timed_out_ || !socket_.is_open()) break;  // the head deadline passed: closed
                }
                // The error shape is the group's of the path: from the request line when the
                // parser got that far, else from the raw bytes.
                const RouteGroup* group = nullptr;
                if (ec) {
                    const auto& started = parser->get();
                    if (!started.target().empty())
                        group = state_->router
                                    .match(std::string_view(started.method_string()),
                                           std::string_view(started.target()).substr(0, started.target().find('?')))
                                    .group;
                    else
                        group = group_of_raw({static_cast<const char*>(buffer_.data().data()), buffer_.size()});
                }
                if (ec == bhttp::error::header_limit) {
                    co_await refuse_head(state_->router.error(group, 431, "request header fields too large"));
                    break;
                }
                if (ec) {
                    if (ec != bhttp::error::end_of_stream && ec != asio::error::operation_aborted &&
                        ec != asio::error::eof && ec != asio::error::connection_reset && !stopping_ &&
                        socket_.is_open()) {
                        // A request that does not parse: answer 400 and close.
                        co_await refuse_head(state_->router.error(group, 400, "malformed request"));
                    }
                    break;
                }
                const auto& head = parser->get();
                begin_request(std::string_view(head.method_string()), std::string_view(head.target()), head.version());
                if (const auto length = parser->content_length()) facts.length = *length;
                facts.done = parser->is_done();
                facts.chunked = parser->chunked();
            }
            // One reading of the body and the connection, whichever reader took the head: a
            // head that could be read otherwise (by a proxy in front, say) is refused, and
            // nothing after it on this connection is read as a request.
            const RequestFraming framing =
                request_framing(request_.headers, static_cast<unsigned>(request_.version));
            if (framing.refused != 0 || facts.chunked != framing.chunked) {
                const RouteGroup* group = state_->router.match(request_.method, request_.path).group;
                Response refusal = framing.refused != 0 ? state_->router.error(group, framing.refused, framing.reason)
                                                        : state_->router.error(group, 400, "malformed request");
                co_await refuse_head(std::move(refusal));
                break;
            }
            facts.keep_alive = framing.keep_alive;
            disarm();
            busy_ = true;
            bool keep = false;
            co_await handle_one(parser ? &*parser : nullptr, facts, keep);
            busy_ = false;
            if (!keep || stopping_ || !socket_.is_open()) break;
        }
    } catch (const std::exception&) {
        // A failure on this connection ends it.
    }
    grace_timer_.cancel();
    head_timer_.cancel();
    close();
    state_->session_ended(id_, peer_);
}

// A head the buffer already holds whole (a pipelined request, or one the wait for the next
// request read) is parsed where it lies, as the read of a head would parse it. False when more
// bytes are needed (what is there stays for the read).
bool Session::parse_buffered_head(RequestParser& parser, boost::system::error_code& ec) {
    if (buffer_.size() == 0) return false;
    parser.eager(false);
    while (!parser.is_header_done()) {
        const std::size_t used = parser.put(buffer_.data(), ec);
        buffer_.consume(used);
        if (ec == bhttp::error::need_more) {
            ec = {};
            return false;
        }
        if (ec) return true;
        if (used == 0 || buffer_.size() == 0) return parser.is_header_done();
    }
    return true;
}

// Body bytes the buffer already holds (often the whole body, read with the head) are parsed
// where they lie, one step as a read of the body would take it. False when nothing could be
// parsed without more bytes.
bool Session::parse_buffered_body(RequestParser& parser, boost::system::error_code& ec) {
    if (buffer_.size() == 0) return false;
    const std::size_t used = parser.put(buffer_.data(), ec);
    buffer_.consume(used);
    if (ec == bhttp::error::need_more) {
        ec = {};
        return false;
    }
    return ec || used != 0;
}

// The group of the path at the start of a request's raw bytes ("METHOD SP target ...").
const RouteGroup* Session::group_of_raw(std::string_view raw) const {
    while (raw.starts_with("\r\n") || raw.starts_with("\n")) raw.remove_prefix(raw.front() == '\r' ? 2 : 1);
    auto sp = raw.find(' ');
    if (sp == std::string_view::npos || sp == 0) return nullptr;
    std::string_view method = raw.substr(0, sp);
    std::string_view rest = raw.substr(sp + 1);
    auto end = rest.find_first_of(" \r\n");
    std::string_view target = rest.substr(0, end);
    std::string_view path = target.substr(0, target.find('?'));
    if (path.empty() || path.front() != '/') return nullptr;
    return state_->router.match(method, path).group;
}

// A head that cannot be used: the answer, then the connection is closed.
asio::awaitable<void> Session::refuse_head(Response res) {
    add_cors(res);
    Request none;
    arm(Phase::Linger, Clock::now() + linger_time);
    co_await write_simple(res, none, false);
    buffer_.clear();
    co_await linger_close();
}

// An answer written before the request's body was read; the connection is closed after it.
asio::awaitable<void> Session::answer_and_close(Response& res, const Request& req) {
    arm(Phase::Linger, Clock::now() + linger_time);
    co_await write_simple(res, req, false);
    buffer_.clear();
    co_await linger_close();
}

// Sends the end of the connection and drains what the client still sends for a short while:
// closing with unread bytes would reset the connection, and the client could lose the answer.
asio::awaitable<void> Session::linger_close() {
    if (!socket_.is_open()) co_return;
    boost::system::error_code ec;
    socket_.shutdown(tcp::socket::shutdown_send, ec);
    busy_ = false;  // a stop closes a lingering connection at once
    if (phase_ != Phase::Linger) arm(Phase::Linger, Clock::now() + linger_time);
    char sink[16 * 1024];
    while (socket_.is_open() && !stopping_) {
        co_await socket_.async_read_some(asio::buffer(sink), asio::redirect_error(asio::use_awaitable, ec));
        if (ec) break;
    }
    close();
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

// Reads the rest of the body under the body deadline, taking its share of the body budget
// before the bytes are read.
asio::awaitable<Session::BodyRead> Session::read_body(RequestParser& parser,
                                                      BodyLease& lease, std::string& error) {
    const auto& options = state_->options;
    const auto length = parser.content_length();
    const std::size_t first_share =
        length ? static_cast<std::size_t>(*length) : std::min(chunked_step, options.body_limit + read_ahead);
    if (!co_await lease.grow(first_share, Clock::now() + options.limits.body_timeout)) co_return BodyRead::Busy;

    if (iequals(request_.headers.get_or("expect", ""), "100-continue")) {
        HeadResponse<bhttp::empty_body> cont(std::piecewise_construct, std::make_tuple(),
                                             std::make_tuple(head_allocator()));
        cont.result(bhttp::status::continue_);
        cont.version(parser.get().version());
        boost::system::error_code ec;
        arm(Phase::Body, Clock::now() + options.limits.body_timeout);
        co_await bhttp::async_write(socket_, cont, asio::redirect_error(asio::use_awaitable, ec));
        if (ec) {
            error = ec.message();
            co_return timed_out_ ? BodyRead::TimedOut : BodyRead::Lost;
        }
    }

    parser.body_limit(options.body_limit);
    while (!parser.is_done()) {
        if (!length) {
            // A chunked body: its share grows ahead of what has arrived.
            const std::size_t have = parser.get().body().size();
            if (lease.size() < have + read_ahead) {
                disarm();
                std::size_t to = std::min(have + chunked_step, options.body_limit + read_ahead);
                if (!co_await lease.grow(to, Clock::now() + options.limits.body_timeout)) co_return BodyRead::Busy;
            }
        }
        boost::system::error_code ec;
        if (!parse_buffered_body(parser, ec)) {
            arm(Phase::Body, Clock::now() + options.limits.body_timeout);
            co_await bhttp::async_read_some(socket_, buffer_, parser, asio::redirect_error(asio::use_awaitable, ec));
        }
        if (!ec) continue;
        disarm();
        if (timed_out_) {
            error = "no request body bytes for " + duration_text(options.limits.body_timeout);
            co_return BodyRead::TimedOut;
        }
        error = ec.message();
        if (ec == bhttp::error::body_limit) co_return BodyRead::TooLarge;
        if (is_beast_parse_error(ec)) co_return BodyRead::Malformed;
        co_return BodyRead::Lost;
    }
    disarm();
    co_return BodyRead::Done;
}

// The request is the connection's, filled anew for each head (its headers are already in): its
// texts keep their room from request to request.
void Session::begin_request(std::string_view method, std::string_view target, unsigned version) {
    Request& req = request_;
    const auto q = target.find('?');
    req.method.assign(method);
    req.target.assign(target);
    req.path.assign(target.substr(0, q));
    if (q != std::string_view::npos) req.query.assign(target.substr(q + 1));
    else req.query.clear();
    req.version = static_cast<int>(version);
    req.body.clear();
    req.peer = peer_;
}

// The body of a plain head, already in the buffer whole: taken as the parser would take it.
asio::awaitable<Session::BodyRead> Session::take_buffered_body(std::uint64_t length, BodyLease& lease) {
    const auto& options = state_->options;
    if (!co_await lease.grow(static_cast<std::size_t>(length), Clock::now() + options.limits.body_timeout))
        co_return BodyRead::Busy;
    request_.body.assign(static_cast<const char*>(buffer_.data().data()), static_cast<std::size_t>(length));
    buffer_.consume(static_cast<std::size_t>(length));
    disarm();
    co_return BodyRead::Done;
}

asio::awaitable<void> Session::handle_one(RequestParser* parser, HeadFacts head, bool& keep) {
    const auto start = Clock::now();
    // The request (see begin_request) and its trace are the connection's, filled anew.
    Request& req = request_;
    keep = head.keep_alive;

    TraceEvent& trace = trace_;
    trace.method.assign(req.method);
    trace.path.assign(req.path);
    trace.peer = peer_;
    trace.status = 0;
    trace.head_latency = {};
    trace.duration = {};
    trace.completed = false;
    trace.client_gone = false;

    const Router& router = state_->router;
    const bool preflight = state_->options.cors && req.method == "OPTIONS" && req.headers.contains("origin") &&
                           req.headers.contains("access-control-request-method");
    const RouteGroup* group = router.match(req.method, req.path).group;

    // Answers before the body is read; the connection closes after them when a body is due.
    auto answer_early = [&](Response res) -> asio::awaitable<void> {
        add_cors(res);
        trace.status = res.status;
        trace.head_latency = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start);
        if (head.done) {
            trace.completed = co_await write_simple(res, req, keep);
            if (!trace.completed) keep = false;
        } else {
            keep = false;
            co_await answer_and_close(res, req);
            trace.completed = true;
        }
        finish_trace(trace, start);
    };

    // The access decision is taken on the head and the peer: a refused request's body is
    // never read.
    if (!preflight) {
        if (auto refused = router.check_head(group, req)) {
            co_await answer_early(std::move(*refused));
            co_return;
        }
    }
    // The body: refuse one that is announced too large before reading it.
    const auto length = head.length;
    if (length && *length > state_->options.body_limit) {
        Response res = router.error(group, 413, "request body too large");
        co_await answer_early(std::move(res));
        co_return;
    }

    BodyLease lease(state_->budget);
    if (!head.done) {
        std::string error;
        BodyRead read;
        if (parser) read = co_await read_body(*parser, lease, error);
        else read = co_await take_buffered_body(*length, lease);
        if (read != BodyRead::Done) {
            keep = false;
            Response res;
            switch (read) {
                case BodyRead::TooLarge:
                    res = router.error(group, 413, "request body too large");
                    break;
                case BodyRead::Busy:
                    res = router.error(group, 503, "too many request bodies are being received; try again");
                    break;
                case BodyRead::TimedOut:
                    res = router.body_failure(group, req, BodyFailure::TimedOut, error);
                    break;
                case BodyRead::Malformed:
                    res = router.body_failure(group, req, BodyFailure::Malformed, error);
                    break;
                default:
                    (void)router.body_failure(group, req, BodyFailure::Lost, error);
                    trace.client_gone = true;
                    finish_trace(trace, start);
                    co_return;
            }
            add_cors(res);
            trace.status = res.status;
            trace.head_latency = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start);
            co_await answer_and_close(res, req);
            trace.completed = true;
            finish_trace(trace, start);
            co_return;
        }
    }
    if (parser) req.body = std::move(parser->get().body());

    Response res;
    if (preflight) {
        res.status = 200;
        res.headers.add("access-control-allow-origin", "*");
        res.headers.add("access-control-allow-methods", "*");
        res.headers.add("access-control-allow-headers", "*");
        res.headers.add("vary", "origin, access-control-request-method, access-control-request-headers");
        res.headers.add("content-length", "0");
        settle(res, req, keep, trace, start);
    } else {
        // The handler, and the body of a streamed answer, run while a read stays pending on
        // the socket: a client that goes away cancels them.
        Streamed streamed;
        start_watch();
        bool failed = false;
        try {
            co_await respond(req, res, keep, trace, start, streamed);
        } catch (...) {
            failed = true;
        }
        // Once the client has gone the connection's coroutine is cancelled: nothing more is
        // awaited on that path.
        if (failed && !client_gone_) co_await client_gone();
        else end_watch();
        if (watch_ == WatchState::Ending) co_await watch_ended();
        if (client_gone_) {
            head_timer_.cancel();
            keep = false;
            trace.client_gone = true;
            finish_trace(trace, start);
            co_return;
        }
        if (streamed.started) {
            trace.completed = co_await end_streamed(streamed);
            keep = keep && trace.completed;
            finish_trace(trace, start);
            co_return;
        }
    }
    trace.completed = co_await write_simple(res, req, keep);
    if (!trace.completed) keep = false;
    finish_trace(trace, start);
}

// Cancelled when the client goes away (the watch has won): what is being awaited then ends, and
// the answer ends there without awaiting anything more.
asio::awaitable<void> Session::respond(Request& req, Response& res, bool& keep, TraceEvent& trace,
                                       Clock::time_point start, Streamed& streamed) {
    // A client gone before the handler starts gets the answer of a cancelled handler (it is
    // dropped; the trace shows it).
    bool answered = false;
    auto cs = co_await asio::this_coro::cancellation_state;
    if (cs.cancelled() == asio::cancellation_type::none) {
        try {
            res = co_await state_->router.dispatch(req);
            answered = true;
        } catch (const std::exception&) {
        }
    }
    if (!answered) res = failed_handler(req);
    add_cors(res);
    settle(res, req, keep, trace, start);
    if (cs.cancelled() != asio::cancellation_type::none) co_return;
    if (res.stream) co_await stream_body(res, req, keep, streamed);
}

// The answer is known: its status in the trace, and whether the connection stays open.
void Session::settle(Response& res, const Request& req, bool& keep, TraceEvent& trace, Clock::time_point start) {
    trace.status = res.status;
    trace.head_latency = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start);
    if (stopping_) keep = false;
    if (auto conn = res.headers.get("connection"); conn && iequals(*conn, "close")) keep = false;
    if (res.stream && req.method == "HEAD") res.stream = nullptr;  // no body for HEAD
}

// A handler that failed (or was cancelled): a 500 in the group's shape.
Response Session::failed_handler(const Request& request) const {
    auto match = state_->router.match(request.method, request.path);
    return state_->router.error(match.group, 500, "internal server error");
}

}  // namespace vorn::core::http
