// A connection's answers: whole answers in one write, streamed bodies through their writer,
// and the hold of a streamed answer's head. Writes are tried at once and waited for only when
// the socket cannot take them.

#include "core/http/session.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_suffix.hpp>

#include "core/http/answer_head.hpp"

namespace vorn::core::http {

namespace {

template <class Message>
void put_headers(Message& m, const Headers& headers) {
    for (const auto& h : headers) {
        if (h.name.empty() || !safe_header_text(h.name) || !safe_header_text(h.value)) continue;
        m.insert(h.name, h.value);
    }
}

// The head of `message` as Beast writes it, appended to `into`.
template <class Body>
void append_head_bytes(HeadResponse<Body>& message, std::string& into) {
    bhttp::response_serializer<Body, HeadFields> sr{message};
    sr.split(true);
    boost::system::error_code ec;
    while (!ec && !sr.is_header_done()) {
        sr.next(ec, [&](boost::system::error_code&, const auto& buffers) {
            for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers); ++it) {
                asio::const_buffer b = *it;
                into.append(static_cast<const char*>(b.data()), b.size());
            }
            sr.consume(asio::buffer_size(buffers));
        });
    }
}

}  // namespace

asio::awaitable<bool> Session::StreamWriter::finish() {
    if (failed_) co_return false;
    if (ended_) co_return true;
    co_return co_await send({}, true);
}

asio::awaitable<void> Session::StreamWriter::flush_head() {
    if (!failed_) co_await send({}, false);
}

asio::awaitable<bool> Session::StreamWriter::send(std::string_view bytes, bool end) {
    if (session_.head_writing()) co_await session_.head_settled();
    if (session_.head_failed_) {
        failed_ = true;
        co_return false;
    }
    std::array<asio::const_buffer, 5> parts;
    std::size_t n = 0;
    const std::string_view head = session_.take_head();
    if (!head.empty()) parts[n++] = asio::buffer(head.data(), head.size());
    char size_line[2 * sizeof(std::size_t) + 2];
    if (chunked_) {
        if (!bytes.empty()) {
            // The chunk's size in hex, as Beast frames chunks.
            char* e = size_line + sizeof(size_line);
            *--e = '\n';
            *--e = '\r';
            for (std::size_t v = bytes.size(); v != 0; v >>= 4) *--e = "0123456789abcdef"[v & 0xf];
            parts[n++] = asio::buffer(e, static_cast<std::size_t>(size_line + sizeof(size_line) - e));
            parts[n++] = asio::buffer(bytes.data(), bytes.size());
            parts[n++] = asio::buffer("\r\n", 2);
        }
        if (end) parts[n++] = asio::buffer("0\r\n\r\n", 5);
    } else if (!bytes.empty()) {
        parts[n++] = asio::buffer(bytes.data(), bytes.size());
    }
    if (n != 0) {
        const std::span<const asio::const_buffer> all(parts.data(), n);
        std::size_t sent = 0;
        if (!session_.send_now(all, sent) || (sent < asio::buffer_size(all) && !co_await session_.send_rest(all, sent))) {
            failed_ = true;
            co_return false;
        }
    }
    if (end) ended_ = true;
    co_return true;
}

asio::awaitable<bool> Session::write_simple(Response& res, const Request& req, bool keep) {
    const bool head_only = req.method == "HEAD";
    // The head straight from the headers where Beast would write them as they are.
    answer_head_.clear();
    AnswerHead direct{req.version == 10 ? 10u : 11u, static_cast<unsigned>(res.status), keep, res.body.size(), head_only,
                      false};
    if (head_only && head_has(res.headers, "content-length")) direct.length.reset();
    if (append_answer_head(answer_head_, res.headers, direct)) {
        const std::array<asio::const_buffer, 2> parts{asio::buffer(answer_head_), asio::buffer(res.body)};
        co_return co_await send_all(
            std::span<const asio::const_buffer>(parts.data(), head_only || res.body.empty() ? 1 : 2));
    }
    if (head_only) {
        // The head of the answer only, with the length the body would have.
        HeadResponse<bhttp::empty_body> head(std::piecewise_construct, std::make_tuple(),
                                             std::make_tuple(head_allocator()));
        head.version(req.version == 10 ? 10 : 11);
        head.result(static_cast<unsigned>(res.status));
        put_headers(head, res.headers);
        head.erase(bhttp::field::transfer_encoding);
        if (head.find(bhttp::field::content_length) == head.end()) head.content_length(res.body.size());
        head.keep_alive(keep);
        answer_head_.clear();
        append_head_bytes(head, answer_head_);
        const asio::const_buffer part = asio::buffer(answer_head_);
        co_return co_await send_all(std::span<const asio::const_buffer>(&part, 1));
    }
    HeadResponse<bhttp::string_body> out(std::piecewise_construct, std::make_tuple(),
                                         std::make_tuple(head_allocator()));
    out.version(req.version == 10 ? 10 : 11);
    out.result(static_cast<unsigned>(res.status));
    put_headers(out, res.headers);
    out.erase(bhttp::field::transfer_encoding);
    out.body() = std::move(res.body);
    out.keep_alive(keep);
    out.prepare_payload();
    // The head and the body in one write, as Beast would write the message.
    answer_head_.clear();
    append_head_bytes(out, answer_head_);
    const std::array<asio::const_buffer, 2> parts{asio::buffer(answer_head_), asio::buffer(out.body())};
    co_return co_await send_all(std::span<const asio::const_buffer>(parts.data(), out.body().empty() ? 1 : 2));
}

asio::awaitable<bool> Session::send_all(std::span<const asio::const_buffer> parts) {
    std::size_t sent = 0;
    if (!send_now(parts, sent)) co_return false;
    if (sent == asio::buffer_size(parts)) co_return true;
    co_return co_await send_rest(parts, sent);
}

bool Session::send_now(std::span<const asio::const_buffer> parts, std::size_t& sent) {
    boost::system::error_code ec;
    sent = socket_.write_some(parts, ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) {
        sent = 0;
        return true;
    }
    return !ec;
}

asio::awaitable<bool> Session::send_rest(std::span<const asio::const_buffer> parts, std::size_t sent) {
    beast::buffers_suffix<std::span<const asio::const_buffer>> rest(parts);
    rest.consume(sent);
    boost::system::error_code ec;
    co_await asio::async_write(socket_, rest, asio::redirect_error(asio::use_awaitable, ec));
    co_return !ec;
}

// The head of a streamed answer as Beast writes it, into head_bytes_; whether the connection stays
// open and the body goes chunked.
void Session::beast_stream_head(Response& res, const Request& req, bool& keep, bool& chunked) {
    HeadResponse<bhttp::empty_body> out(std::piecewise_construct, std::make_tuple(),
                                        std::make_tuple(head_allocator()));
    const bool http11 = req.version != 10;
    out.version(http11 ? 11 : 10);
    out.result(static_cast<unsigned>(res.status));
    put_headers(out, res.headers);
    out.erase(bhttp::field::transfer_encoding);
    const bool has_length = out.find(bhttp::field::content_length) != out.end();
    chunked = !has_length && http11;
    if (chunked) out.chunked(true);
    if (!has_length && !http11) keep = false;
    out.keep_alive(keep);
    // HTTP/1.1 implies keep-alive and Beast drops the token; a handler that names it (event
    // streams do) has it sent while the connection stays open.
    if (auto conn = res.headers.get("connection");
        keep && conn && iequals(*conn, "keep-alive") && out.find(bhttp::field::connection) == out.end())
        out.set(bhttp::field::connection, "keep-alive");

    // The head's bytes, as Beast writes them.
    head_bytes_.clear();
    append_head_bytes(out, head_bytes_);
}

asio::awaitable<void> Session::stream_body(Response& res, const Request& req, bool keep, Streamed& streamed) {
    const bool http11 = req.version != 10;
    // The head straight from the headers where Beast would write them as they are.
    const bool has_length = head_has(res.headers, "content-length");
    bool chunked = !has_length && http11;
    if (!has_length && !http11) keep = false;
    head_bytes_.clear();
    if (!append_answer_head(head_bytes_, res.headers,
                            AnswerHead{http11 ? 11u : 10u, static_cast<unsigned>(res.status), keep, std::nullopt,
                                       false, chunked})) {
        head_bytes_.clear();
        beast_stream_head(res, req, keep, chunked);
    }
    streamed.started = true;
    streamed.keep = keep;
    streamed.chunked = chunked;
    head_held_ = true;
    head_failed_ = false;
    streamed.writer.emplace(*this, chunked);
    if (res.head_hold.count() > 0) {
        hold_head_for(res.head_hold);
    } else {
        co_await streamed.writer->flush_head();
        if (streamed.writer->failed()) {
            streamed.head_ok = false;
            co_return;
        }
    }
    try {
        co_await res.stream(*streamed.writer);
    } catch (...) {
        streamed.writer->abort();
    }
    // A producer cancelled by its writer has returned: the connection's coroutine is no longer
    // cancelled (unless the client has gone away meanwhile).
    if (std::exchange(producer_cancelled_, false) && !client_gone_) co_await asio::this_coro::reset_cancellation_state();
}

asio::awaitable<bool> Session::end_streamed(Streamed& streamed) {
    if (!streamed.head_ok) co_return false;
    StreamWriter& writer = *streamed.writer;
    bool completed = false;
    if (writer.failed() || writer.aborted() || cut_) {
        if (!cut_) co_await writer.flush_head();
    } else if (co_await writer.finish()) {
        completed = true;
        if (!streamed.chunked && !streamed.keep) {
            boost::system::error_code ec;
            socket_.shutdown(tcp::socket::shutdown_send, ec);
        }
    }
    head_held_ = false;  // a head still held (the connection was cut) is never sent now
    co_return completed;
}

// The hold of a streamed answer's head: when it ends before the first body bytes, the head
// goes out on its own.
void Session::hold_head_for(std::chrono::milliseconds hold) {
    head_deadline_ = Clock::now() + hold;
    if (head_waiting_ && head_timer_.expiry() <= head_deadline_) return;
    head_timer_.expires_at(head_deadline_);
    start_head_wait();
}

void Session::start_head_wait() {
    head_waiting_ = true;
    const auto gen = ++head_gen_;
    head_timer_.async_wait([self = shared_from_this(), gen](boost::system::error_code ec) {
        if (gen != self->head_gen_) return;  // a later wait replaced this one
        self->head_waiting_ = false;
        if (ec || !self->head_held_) return;  // nothing held now: the wait ends here
        if (Clock::now() < self->head_deadline_) {
            self->head_timer_.expires_at(self->head_deadline_);
            self->start_head_wait();
            return;
        }
        self->send_held_head();
    });
}

void Session::send_held_head() {
    head_held_ = false;
    head_writing_ = true;
    asio::async_write(socket_, asio::buffer(head_bytes_),
                      [self = shared_from_this()](boost::system::error_code ec, std::size_t) {
                          self->head_writing_ = false;
                          if (ec) self->head_failed_ = true;
                          self->head_written_.cancel();
                      });
}

// Waits (not cancellable: the write is not cut in half) for a head being sent on its own.
asio::awaitable<void> Session::head_settled() {
    while (head_writing_) {
        head_written_.expires_at(Clock::time_point::max());
        boost::system::error_code ec;
        co_await head_written_.async_wait(
            asio::bind_cancellation_slot(asio::cancellation_slot(), asio::redirect_error(asio::use_awaitable, ec)));
    }
}

// The held head for the next write; empty once it has gone out.
std::string_view Session::take_head() {
    if (!head_held_) return {};
    head_held_ = false;
    return head_bytes_;
}

}  // namespace vorn::core::http
