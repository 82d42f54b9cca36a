// The HTTP server's face: binding the listener, stopping, waiting for the connections to end.
// Its parts: the listener (listener.cpp), the body budget (body_budget.cpp), the session
// (session.cpp, session_answer.cpp) and the hang-up watch (hangup_watch.cpp).

#include "core/http/server.hpp"

#include <boost/asio/post.hpp>

#include <fcntl.h>
#include <sys/resource.h>

#include "core/http/server_state.hpp"
#include "core/runtime.hpp"

namespace vorn::core::http {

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

Server::State::State(Runtime& rt, Router r, ServerOptions o)
    : runtime(rt), io(rt.io()), router(std::move(r)), options(std::move(o)), budget(options.limits.total_body_limit) {}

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
