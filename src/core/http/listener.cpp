// The server's listener: binding it, accepting connections and handing them to the workers in
// turn, the connection limits (per peer, in total, under the open-file limit), shedding idle
// connections for waiting clients, the sessions' ends, stopping and waiting for the
// connections to end.

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <fcntl.h>
#include <sys/resource.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "core/http/session.hpp"
#include "core/runtime.hpp"

namespace vorn::core::http {

namespace {

// An IPv4 client on a dual-stack socket shows up as ::ffff:127.0.0.1. It is unwrapped first
// because the IPv6 loopback test accepts ::1 alone, and because one machine must not be counted in
// per_peer under two spellings. If the remote end cannot be read, the Peer goes back as
// constructed.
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

// A failure of accept() that will pass (descriptors or memory run out, a client gave up):
// the listener tries again shortly. Anything else means the listener is lost.
bool passing_accept_failure(const boost::system::error_code& ec) {
    if (ec.category() != boost::system::system_category()) return ec != asio::error::bad_descriptor;
    // The listed codes speak of the listening descriptor itself, so trying again cannot help.
    // Codes such as EMFILE or ECONNABORTED fall to the default and are retried.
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

// Gives the smaller of the wanted count and what the descriptors allow, and at least 1. A limit of
// 0 means that none is known. Wanting 1000 under a limit of 1024 gives (1024 - 64) / 2 = 480.
std::size_t connection_cap(std::size_t wanted, std::uint64_t open_file_limit) {
    std::size_t cap = std::max<std::size_t>(wanted, 1);
    if (open_file_limit == 0) return cap;
    // The test for 66 also keeps the unsigned subtraction from wrapping round when the limit is
    // below 64.
    std::uint64_t room = open_file_limit > 66 ? (open_file_limit - 64) / 2 : 1;
    return static_cast<std::size_t>(std::min<std::uint64_t>(cap, room));
}

// One step of the accept chain: each completion starts the next step, so an acceptor has one
// accept pending at a time. At the limit the chain breaks off here, and session_ended takes it up
// again.
void Server::State::accept_next(std::shared_ptr<tcp::acceptor> a) {
    bool full = false;
    {
        // The count is compared and `paused` set under the mutex that session_ended holds while it
        // lowers the count. An ending session is therefore either seen here or finds `paused` set
        // and resumes the listener. The mutex is released before listen_mutex is taken, because
        // start() nests the two the other way round.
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
    // A chain belongs to the acceptor it was started with. After a stop, or a stop and a new
    // start, the old chain ends here.
    if (acceptor != a || !a->is_open()) return;
    // The listener hands the connections to the workers in turn; each stays on its worker to
    // the end.
    a->async_accept(runtime.next_worker(), [self = shared_from_this(), a](boost::system::error_code ec, Socket socket) {
        if (ec == asio::error::operation_aborted) return;  // listener closed
        // A nonzero value from the hook is treated as the errno of a failed accept: the socket
        // just accepted is closed, and the code takes the same path as a real failure.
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
            // The handler holds the timer, which would otherwise be destroyed on return and cancel
            // its own wait. A stop within the 50 ms is noticed by accept_next.
            timer->async_wait([self, a, timer](boost::system::error_code) { self->accept_next(a); });
            return;
        }
        // The session must be registered before the next step compares the count with the limit,
        // or the limit would be overrun by one.
        self->on_accept(a, std::move(socket));
        self->accept_next(a);
    });
}

// At the connection limit: a client that is waiting gets the place of an idle kept-alive
// connection; otherwise the listener waits until a connection ends.
void Server::State::wait_for_room(std::shared_ptr<tcp::acceptor> a) {
    std::lock_guard lock(listen_mutex);
    if (acceptor != a || !a->is_open()) return;
    // Waiting for readability reports a queued client without accepting it, so no descriptor is
    // spent on it. Closing the acceptor ends the wait with an error.
    a->async_wait(tcp::acceptor::wait_read, [self = shared_from_this(), a](boost::system::error_code ec) {
        if (ec) return;
        {
            std::lock_guard lock(self->sessions_mutex);
            if (!self->paused || self->paused_acceptor != a) return;  // room came meanwhile
        }
        self->shed_idle();
    });
}

// Looks through the whole table for the session that has been idle longest. The table holds weak
// pointers, so an entry may outlast its session and is then passed over. If none is idle,
// shed_wanted stays set until session_ended makes room or the server is started again.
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
    // Shedding runs on the session's own executor, and the captured pointer keeps the session
    // alive until then. The place becomes free only when session_ended runs.
    if (oldest) asio::post(oldest->executor(), [oldest] { oldest->shed(); });
}

// Closes a lost listener and reports it; sessions already open go on. The callback runs after
// listen_mutex is released, so it may itself call start() or stop(), which take that mutex.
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
        // An exception from the callback would otherwise escape through the completion handler
        // into the thread that runs the event loop.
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
        // Loopback peers are exempt from the share but still count towards the total.
        if (!peer.loopback) {
            // A peer that is not this machine (or has no address) gets a share, not the table.
            auto& count = per_peer[peer.address];
            if (count >= options.limits.peer_connection_limit) {
                // The lookup above creates an entry of 0 for a new address. With a share of 0 the
                // peer is refused at once, and the entry must go or each refused address would
                // leave one behind.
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
    // The spawned coroutine holds the lambda, and with it the session, until run() finishes; the
    // table's weak pointer would not keep it alive. An emission on gone_slot cancels the run.
    asio::co_spawn(ex, [session]() -> asio::awaitable<void> { co_await session->run(); },
                   asio::bind_cancellation_slot(session->gone_slot(), asio::detached));
}

// Undoes the counting of on_accept, so it must be called once per registered session, with the
// address and loopback flag that were counted there.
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
        // Clearing `paused` under the lock lets just one of several ending sessions restart the
        // accept chain.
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
        // With the pause forgotten, the sessions that end during the stop do not restart the
        // accept chain.
        paused = false;
        paused_acceptor.reset();
        for (auto& [id, weak] : sessions)
            if (auto s = weak.lock()) live.push_back(std::move(s));
    }
    // The pointers were collected under the lock, but each session is told to stop on its own
    // executor.
    for (auto& s : live) asio::post(s->executor(), [s, grace] { s->begin_stop(grace); });
}

Server::State::State(Runtime& rt, Router r, ServerOptions o)
    : runtime(rt), io(rt.io()), router(std::move(r)), options(std::move(o)), budget(options.limits.total_body_limit) {}

// The state is shared with the pending handlers, which hold it through shared_from_this(), so it
// can outlive the Server.
Server::Server(Runtime& runtime, Router router, ServerOptions options)
    : state_(std::make_shared<State>(runtime, std::move(router), std::move(options))) {}

// Waits only where the sessions can still end: with the runtime stopped nothing would finish them,
// and blocking an I/O thread could hold up the very work being waited for.
Server::~Server() {
    stop(std::chrono::milliseconds(0));
    if (state_->runtime.running() && !state_->runtime.on_io_thread()) wait();
}

// Returns the bound port or the reason for the failure. The shared state is changed only after the
// socket is bound and listening, so a failed bind leaves it as it was.
std::expected<std::uint16_t, ListenError> Server::start(std::string_view host_in, std::uint16_t port) {
    std::string host(host_in);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    // make_address parses literals and resolves no names, so this one name is translated by hand.
    // Brackets are cut for the same reason: "[::1]" becomes "::1".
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
    // Read back from the socket because port 0 lets the kernel choose.
    auto bound = acceptor->local_endpoint(ec).port();
    rlimit files{};
    std::uint64_t open_files = 0;
    // An unlimited or unreadable limit stays 0, which connection_cap takes as no limit.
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

// Closing the acceptor aborts its pending accept or wait, and the reset pointer ends any chain
// still under way. The call returns without waiting for the sessions.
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

// Blocks the calling thread until the count is 0. It stops nothing itself, so stop() comes first.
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
