// The connection's exchange of a request and its answer: connecting, writing the request,
// reading the answer's head and then its body piece by piece.
//
// Every connection belongs to one worker of the runtime (an io_context run by one thread): the
// worker of the request that opened it. All its operations, and the timer of the deadline watch
// that enforces the time-outs by closing its socket, run there.

#include "core/http/client_connection.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_suffix.hpp>

#include <openssl/x509.h>
#include <sys/socket.h>

#include <cerrno>
#include <limits>

namespace vorn::core::http {

bool Connection::nothing_to_read() {
    char byte;
    ssize_t n = ::recv(raw()->native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

asio::awaitable<ClientResult<void>> Connection::connect(Target t, ssl::context* ctx, std::mutex* ctx_mutex,
                                                        Clock::time_point deadline, std::chrono::milliseconds limit) {
    where = bracket(t.host) + ":" + t.port;
    origin = t.origin;
    arm(deadline, Limit::Connect, limit);
    auto [rec, endpoints] = co_await resolver.async_resolve(t.host, t.port, asio::as_tuple(asio::use_awaitable));
    if (rec) {
        disarm();
        if (timed_out()) co_return client_fail(ErrorKind::Timeout, timeout_text());
        if (rec == asio::error::operation_aborted) co_return client_fail(ErrorKind::Other, "request cancelled");
        co_return client_fail(ErrorKind::Connect, "failed to resolve host \"" + t.host + "\": " + rec.message());
    }
    if (t.https) {
        std::lock_guard lock(*ctx_mutex);
        tls = std::make_unique<TlsStream>(exec, *ctx);
    } else {
        plain = std::make_unique<Socket>(exec);
    }
    if (timed_out()) co_return client_fail(ErrorKind::Timeout, timeout_text());
    ErrorCode ec;
    co_await asio::async_connect(*raw(), endpoints, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
        disarm();
        if (timed_out()) co_return client_fail(ErrorKind::Timeout, timeout_text());
        if (ec == asio::error::operation_aborted) co_return client_fail(ErrorKind::Other, "request cancelled");
        co_return client_fail(ErrorKind::Connect, "failed to connect to " + where + ": " + ec.message());
    }
    raw()->set_option(tcp::no_delay(true), ec);
    // A request is written on the spot as far as the socket takes it (see write_request), and
    // the lead read learns from the kernel when it has emptied the socket (see quiet_read.hpp).
    if (plain) {
        plain->non_blocking(true, ec);
        enable_quiet_reads(*plain);
    }
    if (tls) {
        if (!t.host_is_ip) SSL_set_tlsext_host_name(tls->native_handle(), t.host.c_str());
        tls->set_verify_mode(ssl::verify_peer);
        tls->set_verify_callback([this, host = t.host](bool preverified, ssl::verify_context& vctx) {
            bool ok = ssl::host_name_verification(host)(preverified, vctx);
            if (preverified && !ok) host_mismatch = true;
            return ok;
        });
        co_await tls->async_handshake(ssl::stream_base::client, asio::redirect_error(asio::use_awaitable, ec));
        if (ec) {
            disarm();
            if (timed_out()) co_return client_fail(ErrorKind::Timeout, timeout_text());
            if (ec == asio::error::operation_aborted) co_return client_fail(ErrorKind::Other, "request cancelled");
            std::string why = ec.message();
            long verify = SSL_get_verify_result(tls->native_handle());
            if (host_mismatch)
                why = "the certificate is not valid for \"" + t.host + "\"";
            else if (verify != X509_V_OK)
                why = std::string("certificate verify failed: ") + X509_verify_cert_error_string(verify);
            co_return client_fail(ErrorKind::Tls, "TLS handshake with " + where + " failed: " + why);
        }
    }
    disarm();
    co_return ClientResult<void>{};
}

// Sends head_out and the body with one write. A TLS stream writes piece by piece, so a
// small body joins the head there; a large one is not copied.
asio::awaitable<ErrorCode> Connection::write_request(std::string_view body) {
    constexpr std::size_t joined_body_bytes = 16 * 1024;
    ErrorCode ec;
    if (tls && body.size() <= joined_body_bytes) {
        head_out.append(body);
        co_await asio::async_write(*tls, asio::buffer(head_out), asio::redirect_error(asio::use_awaitable, ec));
        co_return ec;
    }
    const std::array<asio::const_buffer, 2> pieces{asio::buffer(head_out), asio::buffer(body.data(), body.size())};
    if (tls) {
        co_await asio::async_write(*tls, pieces, asio::redirect_error(asio::use_awaitable, ec));
        co_return ec;
    }
    std::size_t sent = 0;
    if (write_plain_now(body, ec, sent)) co_return ec;
    co_return co_await write_plain_rest(body, sent);
}

// As much of a plain request as the socket takes at once goes out here, and only the rest is
// waited for: a request that fits the send buffer costs no turn of the event loop and no
// coroutine of its own. True when nothing is left to wait for (all sent, or `ec` failed).
bool Connection::write_plain_now(std::string_view body, ErrorCode& ec, std::size_t& sent) {
    const std::array<asio::const_buffer, 2> pieces{asio::buffer(head_out), asio::buffer(body.data(), body.size())};
    sent = plain->write_some(pieces, ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) {
        ec = {};
        sent = 0;
    }
    return ec || sent == asio::buffer_size(pieces);
}

asio::awaitable<ErrorCode> Connection::write_plain_rest(std::string_view body, std::size_t sent) {
    const std::array<asio::const_buffer, 2> pieces{asio::buffer(head_out), asio::buffer(body.data(), body.size())};
    beast::buffers_suffix<std::array<asio::const_buffer, 2>> rest(pieces);
    rest.consume(sent);
    ErrorCode ec;
    co_await asio::async_write(*plain, rest, asio::redirect_error(asio::use_awaitable, ec));
    co_return ec;
}

// A parser for the next response head, its fields in the head room.
void Connection::new_parser(bool head_request) {
    parser.reset();
    head_arena.release();
    parser.emplace(Parser::value_type::header_type(Fields(std::pmr::polymorphic_allocator<char>(&head_arena))));
    head_headers.clear();
    parser->fields_into(head_headers);
    parser->header_limit(256 * 1024);
    parser->body_limit(std::numeric_limits<std::uint64_t>::max());
    if (head_request) parser->skip(true);
}

template <class Stream>
asio::awaitable<ErrorCode> Connection::read_header_on(Stream& s) {
    ErrorCode ec;
    co_await bhttp::async_read_header(s, buffer, *parser, asio::redirect_error(asio::use_awaitable, ec));
    co_return ec;
}

template <class Stream>
asio::awaitable<ErrorCode> Connection::read_some_on(Stream& s) {
    ErrorCode ec;
    co_await bhttp::async_read_some(s, buffer, *parser, asio::redirect_error(asio::use_awaitable, ec));
    co_return ec;
}

// A head the buffer already holds whole (the lead read's bytes) is parsed where it lies, as
// a read of the head would parse it. False when more bytes are needed (what is there stays
// for the read).
bool Connection::parse_buffered_head(ErrorCode& ec) {
    while (buffer.size() != 0 && !parser->is_header_done()) {
        const std::size_t used = parser->put(buffer.data(), ec);
        buffer.consume(used);
        if (ec == bhttp::error::need_more) {
            ec = {};
            return false;
        }
        if (ec) return true;
        if (used == 0) break;
    }
    return parser->is_header_done();
}

// Sends the request (its head already in head_out) and reads the response head.
asio::awaitable<ClientResult<ResponseHead>> Connection::exchange(std::string_view body, bool head_request,
                                                                 Clock::time_point deadline, Limit kind,
                                                                 std::chrono::milliseconds limit) {
    arm(deadline, kind, limit);
    if (plain) start_lead_read();
    ErrorCode ec;
    std::size_t sent = 0;
    request_refused = false;
    if (!plain) ec = co_await write_request(body);
    else if (!write_plain_now(body, ec, sent)) ec = co_await write_plain_rest(body, sent);
    else request_refused = sent == 0 && !timed_out() && (ec == asio::error::connection_reset || ec == asio::error::broken_pipe);
    if (ec) {
        disarm();
        if (timed_out()) co_return client_fail(ErrorKind::Timeout, timeout_text());
        if (ec == asio::error::operation_aborted) co_return client_fail(ErrorKind::Other, "request cancelled");
        co_return client_fail(ErrorKind::Other, "failed to send the request to " + where + ": " + ec.message());
    }
    for (;;) {
        new_parser(head_request);
        if (lead != LeadState::None) {
            // The answer's first bytes came with the lead read; a head they do not hold
            // whole is read on from there.
            if (lead != LeadState::Ended) co_await lead_read();
            lead_event(LeadEvent::Take);
            ec = lead_ec;
            if (!ec && !parse_buffered_head(ec)) ec = co_await read_header_on(*plain);
        } else if (tls) {
            ec = co_await read_header_on(*tls);
        } else {
            ec = co_await read_header_on(*plain);
        }
        // An interim answer (100 Continue, 103 Early Hints) is skipped: the real head follows.
        const unsigned status = ec ? 0 : parser->get().result_int();
        if (status < 100 || status >= 200 || status == 101) break;
    }
    disarm();
    if (ec) {
        if (timed_out()) co_return client_fail(ErrorKind::Timeout, timeout_text());
        if (ec == asio::error::operation_aborted) co_return client_fail(ErrorKind::Other, "request cancelled");
        if (ec == bhttp::error::end_of_stream || ec == asio::error::eof)
            co_return client_fail(ErrorKind::Other, "the connection to " + where + " closed before the response head");
        co_return client_fail(ErrorKind::Other, "failed to read the response head from " + where + ": " + ec.message());
    }
    const auto& msg = parser->get();
    ResponseHead head;
    head.status = static_cast<int>(msg.result_int());
    head.reason = std::string(msg.reason());
    head.version = static_cast<int>(msg.version());
    head.headers = std::move(head_headers);
    co_return head;
}

// The texts of the time-outs, made only when one passes.
std::string Connection::timeout_text() const {
    switch (limit_kind) {
        case Limit::Connect: return "timed out connecting to " + where + " (after " + duration_text(limit_value) + ")";
        case Limit::Head:
            return "timed out waiting for the response head from " + where + " (after " + duration_text(limit_value) + ")";
        case Limit::Total: return total_timeout_text(limit_value);
        case Limit::Body: break;
    }
    return {};
}

std::string Connection::idle_timeout_text(std::chrono::milliseconds idle) const {
    return "timed out: no response body bytes from " + where + " for " + duration_text(idle);
}

std::string Connection::total_timeout_text(std::chrono::milliseconds total) const {
    return "timed out: the request to " + where + " took longer than " + duration_text(total);
}

// Parses into the body buffer's free room what has been received already, without reading:
// chunks that arrived together are handed out together. Stops at the first piece the
// received bytes do not complete (the next read goes on from there), and at a parse error
// (in `ec`, as a read parsing the same bytes gives it).
// Eager here: one put goes on through the chunks it can finish (the reads' own parse stays
// not eager, so that it never waits for more bytes behind body bytes it has parsed).
void Connection::parse_received(ErrorCode& ec) {
    auto& body = parser->get().body();
    parser->eager(true);
    while (body.size > 0 && buffer.size() > 0 && !parser->is_done()) {
        const std::size_t used = parser->put(buffer.data(), ec);
        buffer.consume(used);
        if (ec == bhttp::error::need_more || ec == bhttp::error::need_buffer) ec = {};
        if (ec || used == 0) break;
    }
    parser->eager(false);
}

// The failure of a body read that ended with `ec`.
std::unexpected<ClientError> Connection::body_failure(const ErrorCode& ec, bool total_first, std::chrono::milliseconds idle,
                                                      std::chrono::milliseconds total) const {
    if (timed_out())
        return client_fail(ErrorKind::Timeout, total_first ? total_timeout_text(total) : idle_timeout_text(idle));
    if (ec == asio::error::operation_aborted) return client_fail(ErrorKind::Other, "request cancelled");
    if (ec == bhttp::error::partial_message || ec == asio::error::eof || ec == bhttp::error::end_of_stream)
        return client_fail(ErrorKind::Body, "the connection to " + where + " closed before the response body ended");
    return client_fail(ErrorKind::Body, "failed to read the response body from " + where + ": " + ec.message());
}

// The body's room for the next piece: one read buffer per connection, made once and never
// zeroed (each piece is handed out as a string of exactly its own size).
std::string& Connection::piece_room() {
    if (read_buffer.size() != chunk_capacity)
        read_buffer.resize_and_overwrite(chunk_capacity, [](char*, std::size_t n) { return n; });
    auto& body = parser->get().body();
    body.data = read_buffer.data();
    body.size = read_buffer.size();
    body.more = true;
    return read_buffer;
}

// The next piece of the body from bytes already received (often the whole body, which came
// with the head), parsed where they lie: nothing is read and no coroutine runs. Nullopt when
// a read is needed. A bad piece is met after the bytes before it have gone out.
std::optional<ClientResult<std::optional<std::string>>> Connection::buffered_chunk(std::chrono::milliseconds idle,
                                                                                   std::chrono::milliseconds total) {
    using Piece = ClientResult<std::optional<std::string>>;
    if (parser->is_done()) return Piece(std::nullopt);
    if (buffer.size() == 0) return std::nullopt;
    std::string& out = piece_room();
    ErrorCode ec;
    parse_received(ec);
    const std::size_t n = out.size() - parser->get().body().size;
    parser->get().body().data = nullptr;
    if (n > 0) return Piece(std::string(out.data(), n));
    if (ec) return Piece(body_failure(ec, false, idle, total));
    if (parser->is_done()) return Piece(std::nullopt);
    return std::nullopt;
}

// The next piece of the body read from the socket (what was received before is taken by
// buffered_chunk first).
asio::awaitable<ClientResult<std::optional<std::string>>> Connection::read_chunk(Clock::time_point total_deadline,
                                                                                 std::chrono::milliseconds idle,
                                                                                 std::chrono::milliseconds total) {
    if (parser->is_done()) co_return std::nullopt;
    for (;;) {
        std::string& out = piece_room();
        auto deadline = deadline_after(idle, total_deadline);
        const bool total_first = deadline == total_deadline;
        arm(deadline, Limit::Body, {});
        ErrorCode ec;
        if (tls) ec = co_await read_some_on(*tls);
        else ec = co_await read_some_on(*plain);
        disarm();
        if (ec == bhttp::error::need_buffer) ec = {};
        ErrorCode later;  // met again by the next read, which parses the same bytes first
        if (!ec) parse_received(later);
        const std::size_t n = out.size() - parser->get().body().size;
        parser->get().body().data = nullptr;
        if (ec) co_return body_failure(ec, total_first, idle, total);
        if (n > 0) co_return std::optional<std::string>(std::string(out.data(), n));
        if (parser->is_done()) co_return std::nullopt;
    }
}

void Connection::close() {
    deadline_event(DeadlineEvent::Close);
    timer.cancel();  // lets go of the pending wait (and its hold on this connection)
    if (auto* s = raw()) {
        ErrorCode ec;
        s->shutdown(tcp::socket::shutdown_both, ec);
        s->close(ec);
    }
}

}  // namespace vorn::core::http
