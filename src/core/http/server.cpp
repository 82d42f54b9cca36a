// The Beast side of the HTTP server: listener, connections, body reading and writing.

#include "core/http/server.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_suffix.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/read_size.hpp>
#include <boost/beast/http.hpp>

#include <fcntl.h>
#include <sys/socket.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <limits>
#include <memory_resource>
#include <mutex>
#include <span>
#include <unordered_map>

#include <sys/resource.h>

#include "core/http/answer_head.hpp"
#include "core/http/fields_parser.hpp"
#include "core/runtime.hpp"

namespace vorn::core::http {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
// A connection lives on one worker (an io_context run by one thread): its socket, timers and
// the coroutines of its requests need no strand.
using Executor = asio::io_context::executor_type;
using Socket = asio::basic_stream_socket<tcp, Executor>;
using Clock = std::chrono::steady_clock;
// The fields of request heads and of the answer heads written from them take their memory from
// the connection: carved from a buffer it keeps, and given back all at once when the next
// request starts (no allocation per header).
using HeadAllocator = std::pmr::polymorphic_allocator<char>;
using HeadFields = bhttp::basic_fields<HeadAllocator>;
using RequestParser = FieldsParser<true, bhttp::string_body, HeadAllocator>;
template <class Body>
using HeadResponse = bhttp::response<Body, HeadFields>;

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

// ---- body budget ----------------------------------------------------------------------

// The bytes of request bodies being read or held at once, shared by every connection of a
// server. A request takes its share before its body is read and gives it back when it has
// been answered; one that does not fit waits in turn (first come, first served) up to a
// deadline. The lock is never held across a wait.
class BodyBudget {
public:
    explicit BodyBudget(std::size_t limit) : limit_(limit) {}

    // Takes n bytes, waiting on the calling coroutine's executor until they fit or `deadline`
    // passes. False when they never fit in time (or are more than the whole budget).
    asio::awaitable<bool> take(std::size_t n, Clock::time_point deadline) {
        if (n == 0) co_return true;
        if (n > limit_) co_return false;
        auto ex = co_await asio::this_coro::executor;
        std::shared_ptr<Waiter> waiter;
        {
            std::lock_guard lock(mutex_);
            if (queue_.empty() && used_ + n <= limit_) {
                used_ += n;
                waiter = nullptr;
            } else {
                waiter = std::make_shared<Waiter>(ex, n);
                waiter->timer.expires_at(deadline);
                queue_.push_back(waiter);
            }
        }
        if (!waiter) co_return true;
        boost::system::error_code ec;
        co_await waiter->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        bool granted = false;
        {
            std::lock_guard lock(mutex_);
            granted = waiter->granted;
            if (!granted) {
                std::erase(queue_, waiter);
                grant_locked();  // a waiter behind this one may fit now
            }
        }
        co_return granted;
    }

    void give(std::size_t n) {
        if (n == 0) return;
        std::lock_guard lock(mutex_);
        used_ -= std::min(n, used_);
        grant_locked();
    }

    [[nodiscard]] std::size_t held() const {
        std::lock_guard lock(mutex_);
        return used_;
    }

private:
    struct Waiter {
        Waiter(asio::any_io_executor ex, std::size_t n) : need(n), timer(std::move(ex)) {}
        std::size_t need;
        bool granted = false;
        asio::steady_timer timer;
    };

    void grant_locked() {
        while (!queue_.empty() && used_ + queue_.front()->need <= limit_) {
            auto w = queue_.front();
            queue_.pop_front();
            used_ += w->need;
            w->granted = true;
            // The waiter's timer is touched only on its own executor.
            asio::post(w->timer.get_executor(), [w] { w->timer.cancel(); });
        }
    }

    const std::size_t limit_;
    mutable std::mutex mutex_;
    std::size_t used_ = 0;
    std::deque<std::shared_ptr<Waiter>> queue_;
};

// One request's share of the budget, given back when it ends.
class BodyLease {
public:
    explicit BodyLease(BodyBudget& budget) : budget_(budget) {}
    BodyLease(const BodyLease&) = delete;
    BodyLease& operator=(const BodyLease&) = delete;
    ~BodyLease() { budget_.give(size_); }

    // Grows the share to `to` bytes (waiting up to `deadline`).
    asio::awaitable<bool> grow(std::size_t to, Clock::time_point deadline) {
        if (to <= size_) co_return true;
        bool got = co_await budget_.take(to - size_, deadline);
        if (got) size_ = to;
        co_return got;
    }
    [[nodiscard]] std::size_t size() const { return size_; }

private:
    BodyBudget& budget_;
    std::size_t size_ = 0;
};

class Session;

struct Server::State : std::enable_shared_from_this<Server::State> {
    State(Runtime& rt, Router r, ServerOptions o)
        : runtime(rt),
          io(rt.io()),
          router(std::move(r)),
          options(std::move(o)),
          budget(options.limits.total_body_limit) {}

    Runtime& runtime;
    asio::io_context& io;
    const Router router;
    const ServerOptions options;
    BodyBudget budget;

    // Listener: the acceptor is touched only under `listen_mutex`, so that stop() can close
    // it at once from any thread while an accept is pending.
    std::mutex listen_mutex;
    std::shared_ptr<tcp::acceptor> acceptor;
    std::atomic<bool> is_running{false};
    std::atomic<std::uint16_t> bound_port{0};
    std::atomic<std::size_t> limit{0};  // the connection limit in force

    // Sessions, and the per-peer counts of non-loopback peers, under `sessions_mutex`.
    std::mutex sessions_mutex;
    std::condition_variable sessions_done;
    std::unordered_map<std::uint64_t, std::weak_ptr<Session>> sessions;
    std::unordered_map<std::string, std::size_t> per_peer;
    std::uint64_t next_session = 0;
    std::atomic<std::size_t> session_count{0};
    // At the connection limit the listener waits (`paused`); a session that ends resumes it.
    bool paused = false;
    std::shared_ptr<tcp::acceptor> paused_acceptor;
    // A client waits while no idle connection could be shed: the next session to become idle
    // closes instead.
    std::atomic<bool> shed_wanted{false};

    void accept_next(std::shared_ptr<tcp::acceptor> a);
    void wait_for_room(std::shared_ptr<tcp::acceptor> a);
    void shed_idle();
    void on_accept(std::shared_ptr<tcp::acceptor> a, Socket socket);
    void fail_listener(std::shared_ptr<tcp::acceptor> a, boost::system::error_code ec);
    void session_ended(std::uint64_t id, const Peer& peer);
    void stop_sessions(std::chrono::milliseconds grace);
};

// One connection: reads requests one after another, answers each, keeps the socket watched
// while a handler or a body producer runs, and holds the client to the deadlines.
class Session : public std::enable_shared_from_this<Session> {
public:
    Session(std::shared_ptr<Server::State> state, Socket socket, std::uint64_t id, Peer peer)
        : state_(std::move(state)),
          socket_(std::move(socket)),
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
        // A watch that has seen more from the client learns nothing more from the socket: the
        // cut is the client's going away. A pending read ends on the close.
        if (watch_ == Watch::Holding) client_went();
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
    asio::awaitable<void> handle_one(RequestParser& parser, bool& keep);
    asio::awaitable<BodyRead> read_body(RequestParser& parser, BodyLease& lease,
                                        std::string& error);
    asio::awaitable<void> refuse_head(Response res);
    asio::awaitable<void> answer_and_close(Response& res, const Request& req);
    asio::awaitable<void> linger_close();
    class WatchDone;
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
    beast::flat_buffer buffer_;
    asio::steady_timer grace_timer_;
    asio::steady_timer hold_;  // a failed handler's wait for the client to go away
    // The watch on the client while a handler or a body producer runs: a read that notices a
    // hang-up (Reading), or that has read more from the client and so can learn nothing more
    // (Holding); Ending once the work has ended and the read is being broken off; Carried once
    // the work has ended with the read left pending as the wait for the next request.
    enum class Watch : unsigned char { Off, Reading, Holding, Ending, Carried };
    Watch watch_ = Watch::Off;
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

// ---- listener -------------------------------------------------------------------------

namespace {

// A failure of accept() that will pass (descriptors or memory run out, a client gave up):
// the listener tries again shortly. Anything else means the listener is lost.
bool passing_accept_failure(const boost::system::error_code& ec) {
    if (ec.category() != boost::system::system_category()) return ec != asio::error::bad_descriptor;
    switch (ec.value()) {
        case EBADF:
        case EINVAL:
        case ENOTSOCK:
        case EFAULT:
        case EOPNOTSUPP:
            return false;
        default:
            return true;
    }
}

}  // namespace

std::size_t connection_cap(std::size_t wanted, std::uint64_t open_file_limit) {
    std::size_t cap = std::max<std::size_t>(wanted, 1);
    if (open_file_limit == 0) return cap;
    std::uint64_t room = open_file_limit > 66 ? (open_file_limit - 64) / 2 : 1;
    return static_cast<std::size_t>(std::min<std::uint64_t>(cap, room));
}

void Server::State::accept_next(std::shared_ptr<tcp::acceptor> a) {
    bool full = false;
    {
        std::lock_guard lock(sessions_mutex);
        if (session_count.load() >= limit.load()) {
            full = true;
            paused = true;
            paused_acceptor = a;
        }
    }
    if (full) {
        wait_for_room(std::move(a));
        return;
    }
    std::lock_guard lock(listen_mutex);
    if (acceptor != a || !a->is_open()) return;
    // The listener hands the connections to the workers in turn; each stays on its worker to
    // the end.
    a->async_accept(runtime.next_worker(), [self = shared_from_this(), a](boost::system::error_code ec, Socket socket) {
        if (ec == asio::error::operation_aborted) return;  // listener closed
        if (!ec && self->options.accept_fault) {
            if (int e = self->options.accept_fault()) {
                ec.assign(e, boost::system::system_category());
                boost::system::error_code ignored;
                socket.close(ignored);
            }
        }
        if (ec) {
            if (!passing_accept_failure(ec)) {
                self->fail_listener(a, ec);
                return;
            }
            // Out of descriptors or an aborted handshake: try again shortly.
            auto timer = std::make_shared<asio::steady_timer>(self->io, std::chrono::milliseconds(50));
            timer->async_wait([self, a, timer](boost::system::error_code) { self->accept_next(a); });
            return;
        }
        self->on_accept(a, std::move(socket));
        self->accept_next(a);
    });
}

// At the connection limit: a client that is waiting gets the place of an idle kept-alive
// connection; otherwise the listener waits until a connection ends.
void Server::State::wait_for_room(std::shared_ptr<tcp::acceptor> a) {
    std::lock_guard lock(listen_mutex);
    if (acceptor != a || !a->is_open()) return;
    a->async_wait(tcp::acceptor::wait_read, [self = shared_from_this(), a](boost::system::error_code ec) {
        if (ec) return;
        {
            std::lock_guard lock(self->sessions_mutex);
            if (!self->paused || self->paused_acceptor != a) return;  // room came meanwhile
        }
        self->shed_idle();
    });
}

void Server::State::shed_idle() {
    std::shared_ptr<Session> oldest;
    {
        std::lock_guard lock(sessions_mutex);
        for (auto& [id, weak] : sessions) {
            auto s = weak.lock();
            if (!s || !s->idle()) continue;
            if (!oldest || s->idle_since() < oldest->idle_since()) oldest = std::move(s);
        }
        if (!oldest) shed_wanted = true;
    }
    if (oldest) asio::post(oldest->executor(), [oldest] { oldest->shed(); });
}

void Server::State::fail_listener(std::shared_ptr<tcp::acceptor> a, boost::system::error_code ec) {
    {
        std::lock_guard lock(listen_mutex);
        if (acceptor != a) return;  // stopped meanwhile
        boost::system::error_code ignored;
        a->close(ignored);
        acceptor.reset();
        is_running = false;
        bound_port = 0;
    }
    std::string text = ec.message();
    if (ec.category() == boost::system::system_category()) text += " (os error " + std::to_string(ec.value()) + ")";
    if (options.on_failure) {
        try {
            options.on_failure(text);
        } catch (...) {
        }
    }
}

void Server::State::on_accept(std::shared_ptr<tcp::acceptor> a, Socket socket) {
    boost::system::error_code ec;
    {
        std::lock_guard lock(listen_mutex);
        if (acceptor != a) return;  // stopped meanwhile: the socket closes here
    }
    ::fcntl(socket.native_handle(), F_SETFD, FD_CLOEXEC);
    socket.set_option(tcp::no_delay(true), ec);
    Peer peer = peer_of(socket);
    if (options.peer_override) options.peer_override(peer);
    std::shared_ptr<Session> session;
    {
        std::lock_guard lock(sessions_mutex);
        if (!peer.loopback) {
            // A peer that is not this machine (or has no address) gets a share, not the table.
            auto& count = per_peer[peer.address];
            if (count >= options.limits.peer_connection_limit) {
                if (count == 0) per_peer.erase(peer.address);
                socket.close(ec);
                return;
            }
            ++count;
        }
        auto id = next_session++;
        session = std::make_shared<Session>(shared_from_this(), std::move(socket), id, std::move(peer));
        sessions.emplace(id, session);
        ++session_count;
    }
    auto ex = session->executor();
    asio::co_spawn(ex, [session]() -> asio::awaitable<void> { co_await session->run(); },
                   asio::bind_cancellation_slot(session->gone_slot(), asio::detached));
}

void Server::State::session_ended(std::uint64_t id, const Peer& peer) {
    std::shared_ptr<tcp::acceptor> resume;
    {
        std::lock_guard lock(sessions_mutex);
        sessions.erase(id);
        --session_count;
        if (!peer.loopback) {
            auto it = per_peer.find(peer.address);
            if (it != per_peer.end() && --it->second == 0) per_peer.erase(it);
        }
        if (paused && session_count.load() < limit.load()) {
            paused = false;
            shed_wanted = false;
            resume = std::move(paused_acceptor);
        }
    }
    sessions_done.notify_all();
    if (resume) asio::post(io, [self = shared_from_this(), resume] { self->accept_next(resume); });
}

void Server::State::stop_sessions(std::chrono::milliseconds grace) {
    std::vector<std::shared_ptr<Session>> live;
    {
        std::lock_guard lock(sessions_mutex);
        paused = false;
        paused_acceptor.reset();
        for (auto& [id, weak] : sessions)
            if (auto s = weak.lock()) live.push_back(std::move(s));
    }
    for (auto& s : live) asio::post(s->executor(), [s, grace] { s->begin_stop(grace); });
}

// ---- session --------------------------------------------------------------------------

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
    asio::awaitable<bool> finish() {
        if (failed_) co_return false;
        if (ended_) co_return true;
        co_return co_await send({}, true);
    }
    // A body broken off: a head still held goes out alone, so the client sees the answer cut
    // short after it.
    asio::awaitable<void> flush_head() {
        if (!failed_) co_await send({}, false);
    }
    void abort() override { aborted_ = true; }
    [[nodiscard]] bool failed() const override { return failed_; }
    [[nodiscard]] bool aborted() const { return aborted_; }
    [[nodiscard]] bool cancels_producer() const override { return true; }
    void cancel_producer() override { session_.cancel_producer(); }

private:
    static asio::awaitable<bool> answer(bool value) { co_return value; }

    // The held head (when it has not gone out yet), the bytes framed as a chunk, and the last
    // chunk when `end`, gathered into one write.
    asio::awaitable<bool> send(std::string_view bytes, bool end) {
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

namespace {

// How long a connection closed after an answer (its body unread) is still drained, so that
// the client reads the answer instead of a reset.
constexpr std::chrono::milliseconds linger_time{2000};
// The share of the body budget a chunked body (of unknown size) takes at a time.
constexpr std::size_t chunked_step = 1024u * 1024u;
// Beast reads at most this much at a time: a chunked body's share stays this far ahead.
constexpr std::size_t read_ahead = 128u * 1024u;
// The most one read of the connection takes in, as Beast's reads of a message.
constexpr std::size_t read_chunk = 64u * 1024u;
// A connection's buffer larger than this is shrunk while it waits for the next request.
constexpr std::size_t carry_capacity = 64u * 1024u;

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
        arm(Phase::Head, accepted_ + state_->options.limits.head_timeout);
        bool first = true;
        for (;;) {
            if (!first) {
                if (buffer_.size() == 0) {
                    if (buffer_.capacity() > carry_capacity) buffer_.shrink_to_fit();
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
                    } else if (watch_ == Watch::Carried) {
                        co_await carried_read();
                        ec = next_ec_;
                    } else {
                        const std::size_t got = co_await socket_.async_read_some(
                            buffer_.prepare(beast::read_size(buffer_, read_chunk)),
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
            RequestParser parser(std::piecewise_construct, std::make_tuple(), std::make_tuple(head_allocator()));
            parser.header_limit(static_cast<std::uint32_t>(state_->options.header_limit));
            // The body cap is checked after the head (so that the answer can be a 413 in the
            // route group's shape), then handed to the parser for chunked bodies.
            parser.body_limit(std::numeric_limits<std::uint64_t>::max());
            boost::system::error_code ec;
            if (!parse_buffered_head(parser, ec)) {
                co_await bhttp::async_read_header(socket_, buffer_, parser,
                                                  asio::redirect_error(asio::use_awaitable, ec));
                if (timed_out_ || !socket_.is_open()) break;  // the head deadline passed: closed
            }
            // The error shape is the group's of the path: from the request line when the parser
            // got that far, else from the raw bytes.
            const RouteGroup* group = nullptr;
            if (ec) {
                const auto& started = parser.get();
                if (!started.target().empty())
                    group = state_->router.match(std::string_view(started.method_string()),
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
                    ec != asio::error::eof && ec != asio::error::connection_reset && !stopping_ && socket_.is_open()) {
                    // A request that does not parse: answer 400 and close.
                    co_await refuse_head(state_->router.error(group, 400, "malformed request"));
                }
                break;
            }
            disarm();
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

    auto expect = parser.get()[bhttp::field::expect];
    if (iequals(std::string_view(expect.data(), expect.size()), "100-continue")) {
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

asio::awaitable<void> Session::handle_one(RequestParser& parser, bool& keep) {
    const auto start = Clock::now();
    const auto& head = parser.get();
    // The request and its trace are the connection's, filled anew: their texts keep their room
    // from request to request.
    Request& req = request_;
    const std::string_view method(head.method_string());
    const std::string_view target(head.target());
    const auto q = target.find('?');
    req.method.assign(method);
    req.target.assign(target);
    req.path.assign(target.substr(0, q));
    if (q != std::string_view::npos) req.query.assign(target.substr(q + 1));
    else req.query.clear();
    req.version = static_cast<int>(head.version());
    req.headers.clear();
    copy_fields(head, req.headers);
    req.body.clear();
    req.peer = peer_;
    keep = head.keep_alive();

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
        if (parser.is_done()) {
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
    auto length = parser.content_length();
    if (length && *length > state_->options.body_limit) {
        Response res = router.error(group, 413, "request body too large");
        co_await answer_early(std::move(res));
        co_return;
    }

    BodyLease lease(state_->budget);
    if (!parser.is_done()) {
        std::string error;
        const BodyRead read = co_await read_body(parser, lease, error);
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
    req.body = std::move(parser.get().body());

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
        if (watch_ == Watch::Ending) co_await watch_ended();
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

// The completion of the watch's read. Dropped without having run (the worker stopped with the
// read pending), it drops the connection's coroutine waiting for it too: that wait holds the
// session, which holds the wait.
class Session::WatchDone {
public:
    explicit WatchDone(std::shared_ptr<Session> self) : self_(std::move(self)) {}
    WatchDone(WatchDone&& other) noexcept : self_(std::move(other.self_)), ran_(other.ran_) {}
    WatchDone& operator=(WatchDone&&) = delete;
    ~WatchDone() {
        if (self_ && !ran_) {
            auto dropped = std::move(self_->next_waiter_);
        }
    }
    void operator()(boost::system::error_code ec, std::size_t got) {
        ran_ = true;
        self_->watched(ec, got);
    }

private:
    std::shared_ptr<Session> self_;
    bool ran_ = false;
};

// The watch is a read into the connection's buffer: the socket is already watched for input,
// so this costs no change of its registration, and what it reads is the next request's start.
void Session::start_watch() {
    client_gone_ = false;
    watch_ = Watch::Reading;
    socket_.async_read_some(buffer_.prepare(beast::read_size(buffer_, read_chunk)),
                            asio::bind_cancellation_slot(watch_cancel_.slot(), WatchDone(shared_from_this())));
}

void Session::watched(const boost::system::error_code& ec, std::size_t got) {
    buffer_.commit(got);
    if (watch_ == Watch::Carried) {  // the wait for the next request: its result
        watch_ = Watch::Off;
        next_ec_ = ec;
        if (next_waiter_) {
            auto waiter = std::move(next_waiter_);
            std::move(waiter)();
            return;
        }
        next_done_ = true;
        return;
    }
    if (watch_ != Watch::Reading) {  // the work ended first: the read was broken off
        watch_ = Watch::Off;
        return;
    }
    // An error is the end of the connection (closed, reset, cut). More from the client (a
    // pipelined request): nothing more can be learnt from the socket until that is parsed, so
    // the watch holds until the work ends, or a cut.
    if (ec) client_went();
    else watch_ = Watch::Holding;
}

// The client went away while the work runs: what the work awaits is cancelled.
void Session::client_went() {
    watch_ = Watch::Off;
    client_gone_ = true;
    hold_.cancel();
    gone_signal_.emit(asio::cancellation_type::terminal);
}

// The work has ended. The watch's read, reading into an empty buffer, stays pending as the wait
// for the next request: the buffer is not touched until then (it has nothing to parse, and
// is not shrunk when the read has its usual room). Otherwise it is broken off (its end is then
// waited for, as it writes into the buffer).
void Session::end_watch() {
    if (watch_ == Watch::Reading && buffer_.size() == 0 && buffer_.capacity() <= carry_capacity) {
        watch_ = Watch::Carried;
        next_done_ = false;
    } else if (watch_ == Watch::Reading) {
        watch_ = Watch::Ending;
        watch_cancel_.emit(asio::cancellation_type::terminal);
    } else if (watch_ == Watch::Holding) {
        watch_ = Watch::Off;
    }
}

// The carried read's end, when it has not ended yet (its result is then in `next_ec_`).
asio::awaitable<void> Session::carried_read() {
    return asio::async_initiate<const asio::use_awaitable_t<>, void()>(
        // (Swapped in: this Asio's move assignment of the handler recurses without end.)
        [this](auto waiter) { asio::any_completion_handler<void()>(std::move(waiter)).swap(next_waiter_); },
        asio::use_awaitable);
}

asio::awaitable<void> Session::watch_ended() {
    while (watch_ == Watch::Ending) co_await asio::post(socket_.get_executor(), asio::use_awaitable);
}

// Work that failed (threw) leaves the watch to end by itself: the answer is then the client's
// going away.
asio::awaitable<void> Session::client_gone() {
    boost::system::error_code ec;
    while (!client_gone_) {
        hold_.expires_at(Clock::time_point::max());
        co_await hold_.async_wait(
            asio::bind_cancellation_slot(asio::cancellation_slot(), asio::redirect_error(asio::use_awaitable, ec)));
    }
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
    // Programs started later (the desktop's web processes, clients) must not inherit the
    // listener: a copy held open there keeps accepting after this server stopped.
    ::fcntl(acceptor->native_handle(), F_SETFD, FD_CLOEXEC);
    acceptor->set_option(asio::socket_base::reuse_address(true), ec);
    if (ec) return failed(ec);
    acceptor->bind(endpoint, ec);
    if (ec) return failed(ec);
    acceptor->listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return failed(ec);
    auto bound = acceptor->local_endpoint(ec).port();
    rlimit files{};
    std::uint64_t open_files = 0;
    if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY) open_files = files.rlim_cur;
    state_->limit = connection_cap(state_->options.limits.connection_limit, open_files);
    {
        std::lock_guard sessions_lock(state_->sessions_mutex);
        state_->paused = false;
        state_->paused_acceptor.reset();
        state_->shed_wanted = false;
    }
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
std::size_t Server::body_bytes_held() const { return state_->budget.held(); }
std::size_t Server::connection_limit() const { return state_->limit; }

}  // namespace vorn::core::http
