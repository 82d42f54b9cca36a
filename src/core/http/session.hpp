#pragma once
// One connection of the HTTP server (not for use outside core/http): it reads requests one
// after another, answers each, keeps the socket watched while a handler or a body producer
// runs, and holds the client to the deadlines.
//
// Its parts: reading requests and running their handlers (session.cpp), writing the answers
// (session_answer.cpp) and the hang-up watch (hangup_watch.cpp), whose read and the wait for
// the next request are quiet reads (quiet_read.hpp).

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <memory_resource>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/http/body_budget.hpp"
#include "core/http/body_limit.hpp"
#include "core/http/fields_parser.hpp"
#include "core/http/hangup_steps.hpp"
#include "core/http/quiet_read.hpp"
#include "core/http/server.hpp"
#include "core/http/server_state.hpp"

namespace vorn::core::http {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
// The fields of request heads and of the answer heads written from them take their memory from
// the connection: carved from a buffer it keeps, and given back all at once when the next
// request starts (no allocation per header).
using HeadAllocator = std::pmr::polymorphic_allocator<char>;
using HeadFields = bhttp::basic_fields<HeadAllocator>;
using RequestParser = FieldsParser<true, bhttp::string_body, HeadAllocator>;
template <class Body>
using HeadResponse = bhttp::response<Body, HeadFields>;

// The most one read of the connection takes in, as Beast's reads of a message.
inline constexpr std::size_t session_read_chunk = 64u * 1024u;
// A connection's buffer larger than this is shrunk while it waits for the next request.
inline constexpr std::size_t session_carry_capacity = 64u * 1024u;

class Session : public std::enable_shared_from_this<Session> {
public:
    Session(std::shared_ptr<Server::State> state, Socket socket, std::uint64_t id, Peer peer)
        : state_(std::move(state)),
          socket_(std::move(socket)),
          quiet_(socket_.get_executor().context()),
          grace_timer_(socket_.get_executor()),
          hold_(socket_.get_executor()),
          deadline_timer_(socket_.get_executor()),
          peer_(std::move(peer)),
          id_(id),
          accepted_(Clock::now()),
          head_timer_(socket_.get_executor()),
          head_written_(socket_.get_executor()) {
        buffer_.reserve(connection_read_room);
    }

    Executor executor() { return socket_.get_executor(); }
    asio::cancellation_slot gone_slot() { return gone_signal_.slot(); }
    // The body producer (on the connection's coroutine) is cancelled: see BodyWriter.
    void cancel_producer() {
        producer_cancelled_ = true;
        gone_signal_.emit(asio::cancellation_type::terminal);
    }
    const Peer& peer() const { return peer_; }

    asio::awaitable<void> run();

    // On the session's worker.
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
        watch_event(WatchEvent::Cut);
        hold_.cancel();
    }
    // Closes the connection when it still waits for its next request (on its worker).
    void shed() {
        if (idle_.load()) close();
    }

    bool stopping() const { return stopping_; }
    bool cut_off() const { return cut_; }
    // Waiting for the next request on a kept-alive connection, since when (read by the
    // listener from any thread).
    bool idle() const { return idle_.load(); }
    Clock::rep idle_since() const { return idle_since_.load(); }

    // Used by the body writer.
    Socket& socket() { return socket_; }
    // Writes all of `parts`: as much as the socket takes at once is written on the spot, and
    // only what it cannot take yet is waited for, so an answer that fits the socket's send
    // buffer costs no turn of the event loop. False when the connection failed.
    asio::awaitable<bool> send_all(std::span<const asio::const_buffer> parts);
    // The part of send_all() that does not wait: false when the connection failed, else `sent`
    // tells how many bytes went out.
    bool send_now(std::span<const asio::const_buffer> parts, std::size_t& sent);
    // The rest of `parts` after the first `sent` bytes, waited for.
    asio::awaitable<bool> send_rest(std::span<const asio::const_buffer> parts, std::size_t sent);
    [[nodiscard]] bool head_writing() const { return head_writing_; }

    HeadAllocator head_allocator() { return HeadAllocator(&head_memory_); }

private:
    class StreamWriter;
    struct Streamed;

    // What the connection is waiting for, and so which deadline applies.
    enum class Phase { None, Head, Idle, Body, Linger };
    enum class BodyRead { Done, TooLarge, Busy, TimedOut, Malformed, Lost };

    void close() {
        phase_ = Phase::None;
        deadline_timer_.cancel();
        boost::system::error_code ec;
        socket_.shutdown(tcp::socket::shutdown_both, ec);
        socket_.close(ec);
    }

    // Closes the connection (or, in the body phase, breaks off the pending read so that a
    // 408 can be written) when `at` passes before the phase changes. One wait stays pending:
    // moving a deadline later only changes the time it looks at when it fires.
    void arm(Phase phase, Clock::time_point at) {
        phase_ = phase;
        deadline_ = at;
        timed_out_ = false;
        if (watching_ && deadline_timer_.expiry() <= at) return;
        deadline_timer_.expires_at(at);
        start_deadline_wait();
    }
    void disarm() { phase_ = Phase::None; }
    void start_deadline_wait() {
        watching_ = true;
        const auto id = ++watch_gen_;
        deadline_timer_.async_wait([self = shared_from_this(), id](boost::system::error_code ec) {
            if (id != self->watch_gen_) return;  // a later wait replaced this one
            self->watching_ = false;
            if (ec || self->phase_ == Phase::None) return;
            if (Clock::now() < self->deadline_) {
                self->deadline_timer_.expires_at(self->deadline_);
                self->start_deadline_wait();
                return;
            }
            self->timed_out_ = true;
            if (self->phase_ == Phase::Body) {
                boost::system::error_code ignored;
                self->socket_.cancel(ignored);
                return;
            }
            self->close();
        });
    }

    bool parse_buffered_head(RequestParser& parser, boost::system::error_code& ec);
    bool parse_buffered_body(RequestParser& parser, boost::system::error_code& ec);
    // What the rest of a request needs of its head.
    struct HeadFacts {
        std::optional<std::uint64_t> length;  // the Content-Length
        bool done = true;                     // no body bytes are due
        bool chunked = false;                 // the body comes in chunks
        bool keep_alive = false;              // the connection may stay open after the answer
    };
    void begin_request(std::string_view method, std::string_view target, unsigned version);
    // The request whose head is read (by the parser, or by the plain head reader when null).
    asio::awaitable<void> handle_one(RequestParser* parser, HeadFacts head, bool& keep);
    asio::awaitable<BodyRead> take_buffered_body(std::uint64_t length, BodyLease& lease);
    asio::awaitable<BodyRead> read_body(RequestParser& parser, BodyLease& lease,
                                        std::string& error);
    asio::awaitable<void> refuse_head(Response res);
    asio::awaitable<void> answer_and_close(Response& res, const Request& req);
    asio::awaitable<void> linger_close();
    class WatchDone;
    void watch_event(WatchEvent event, const boost::system::error_code& ec = {});
    void start_watch();
    void watched(const boost::system::error_code& ec, std::size_t got);
    asio::awaitable<void> carried_read();
    void client_went();
    void end_watch();
    asio::awaitable<void> watch_ended();
    asio::awaitable<void> client_gone();
    Response failed_handler(const Request& request) const;
    asio::awaitable<void> respond(Request& req, Response& res, bool& keep, TraceEvent& trace, Clock::time_point start,
                                  Streamed& streamed);
    void settle(Response& res, const Request& req, bool& keep, TraceEvent& trace, Clock::time_point start);
    asio::awaitable<bool> write_simple(Response& res, const Request& req, bool keep);
    asio::awaitable<void> stream_body(Response& res, const Request& req, bool keep, Streamed& streamed);
    void beast_stream_head(Response& res, const Request& req, bool& keep, bool& chunked);
    asio::awaitable<bool> end_streamed(Streamed& streamed);
    void hold_head_for(std::chrono::milliseconds hold);
    void start_head_wait();
    void send_held_head();
    asio::awaitable<void> head_settled();
    std::string_view take_head();
    void finish_trace(TraceEvent& trace, Clock::time_point start);
    void add_cors(Response& res) const;
    const RouteGroup* group_of_raw(std::string_view raw) const;

    std::shared_ptr<Server::State> state_;
    Socket socket_;
    // The watch's read and the wait for the next request leave the socket's next read to its
    // readiness once they have emptied it (see quiet_read.hpp).
    QuietReads quiet_;
    beast::flat_buffer buffer_;
    asio::steady_timer grace_timer_;
    asio::steady_timer hold_;  // a failed handler's wait for the client to go away
    // The watch on the client while a handler or a body producer runs (see hangup_steps.hpp).
    WatchState watch_ = WatchState::Off;
    bool client_gone_ = false;
    // A carried read that has ended before the wait for the next request took it (`next_ec_` its
    // result, its bytes in the buffer), or the connection's coroutine waiting for it.
    bool next_done_ = false;
    boost::system::error_code next_ec_;
    asio::any_completion_handler<void()> next_waiter_;
    asio::cancellation_signal watch_cancel_;  // breaks off the watch's read
    // Bound to the connection's coroutine: a client that goes away cancels what the work awaits.
    asio::cancellation_signal gone_signal_;
    bool producer_cancelled_ = false;  // by its writer, the coroutine's cancellation not yet taken back
    asio::steady_timer deadline_timer_;
    Peer peer_;
    std::uint64_t id_;
    Clock::time_point accepted_;
    bool busy_ = false;
    bool stopping_ = false;
    bool cut_ = false;
    std::atomic<bool> idle_{false};
    std::atomic<Clock::rep> idle_since_{0};
    Phase phase_ = Phase::None;
    Clock::time_point deadline_{};
    bool timed_out_ = false;
    bool watching_ = false;
    std::uint64_t watch_gen_ = 0;
    // The head of a streamed answer, serialized once into a buffer kept from request to
    // request; held back (Response::head_hold) it goes out with the first body bytes, or on
    // its own when the hold ends first.
    std::string head_bytes_;
    // The head of a whole answer, written into a buffer kept from request to request.
    std::string answer_head_;
    bool head_held_ = false;
    bool head_writing_ = false;  // sent on its own, the write still running
    bool head_failed_ = false;
    // The hold's end, and its wait: one wait stays pending from answer to answer (a later end
    // only changes the time it looks at when it fires), so a hold costs no new timer of its own.
    Clock::time_point head_deadline_{};
    bool head_waiting_ = false;
    std::uint64_t head_gen_ = 0;
    asio::steady_timer head_timer_;
    asio::steady_timer head_written_;
    // Where the heads of the request being answered live (see HeadAllocator); most heads fit in
    // the kept buffer, a larger one takes more from the heap until the next request.
    alignas(std::max_align_t) std::array<std::byte, 8 * 1024> head_store_;
    std::pmr::monotonic_buffer_resource head_memory_{head_store_.data(), head_store_.size(),
                                                     std::pmr::new_delete_resource()};
    Request request_;
    TraceEvent trace_;
};

// The writer of a streamed answer's body: each write goes out at once, with the held head
// before the first bytes and the last chunk joined to the last ones.
class Session::StreamWriter final : public BodyWriter {
public:
    StreamWriter(Session& s, bool chunked) : session_(s), chunked_(chunked) {}

    // (Plain functions handing on the coroutine of send(): no frame of their own.)
    asio::awaitable<bool> write(std::string_view bytes) override {
        if (failed_ || aborted_ || ended_) return answer(false);
        if (bytes.empty()) return answer(true);
        return send(bytes, false);
    }
    asio::awaitable<bool> write_end(std::string_view bytes) override {
        if (failed_ || aborted_ || ended_) return answer(false);
        return send(bytes, true);
    }
    // After the producer: what is still due (a held head, the last chunk) in one write.
    asio::awaitable<bool> finish();
    // A body broken off: a head still held goes out alone, so the client sees the answer cut
    // short after it.
    asio::awaitable<void> flush_head();
    void abort() override { aborted_ = true; }
    [[nodiscard]] bool failed() const override { return failed_; }
    [[nodiscard]] bool aborted() const { return aborted_; }
    [[nodiscard]] bool cancels_producer() const override { return true; }
    void cancel_producer() override { session_.cancel_producer(); }

private:
    static asio::awaitable<bool> answer(bool value) { co_return value; }

    // The held head (when it has not gone out yet), the bytes framed as a chunk, and the last
    // chunk when `end`, gathered into one write.
    asio::awaitable<bool> send(std::string_view bytes, bool end);

    Session& session_;
    bool chunked_;
    bool failed_ = false;
    bool aborted_ = false;
    bool ended_ = false;
};

// A streamed answer under way: what its end needs.
struct Session::Streamed {
    bool started = false;
    bool keep = false;
    bool chunked = false;
    bool head_ok = true;
    std::optional<StreamWriter> writer;
};

}  // namespace vorn::core::http
