#pragma once
// What the parts of the HTTP server share (not for use outside core/http): the socket types a
// connection is made of, and the server's state (its listener, its sessions, the body budget).

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "core/http/body_budget.hpp"
#include "core/http/server.hpp"

namespace vorn::core::http {

using tcp = asio::ip::tcp;
// A connection lives on one worker (an io_context run by one thread): its socket, timers and
// the coroutines of its requests need no strand.
using Executor = asio::io_context::executor_type;
using Socket = asio::basic_stream_socket<tcp, Executor>;
using Clock = std::chrono::steady_clock;

class Session;

struct Server::State : std::enable_shared_from_this<Server::State> {
    State(Runtime& rt, Router r, ServerOptions o);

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

}  // namespace vorn::core::http
