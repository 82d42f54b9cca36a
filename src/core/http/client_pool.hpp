#pragma once
// The HTTP client's state (not for use outside core/http): its TLS context and its keep-alive
// pool, kept per worker, so a request finds the connections of its own worker and drives them
// with no hand-over between threads.

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/http/client_connection.hpp"
#include "core/runtime.hpp"

namespace vorn::core::http {

struct Client::State : std::enable_shared_from_this<Client::State> {
    State(Runtime& rt, ClientOptions o);

    // Idle connections by origin.
    using Idle = std::unordered_map<std::string, std::vector<std::shared_ptr<Connection>>>;

    // Pooled connections are looked over by a sweep per worker, running while that worker's pool
    // holds any: it closes those idle longer than the pool allows and those the upstream closed
    // (or sent bytes nobody asked for), so no half-closed socket is held for long. A request never
    // relies on the sweep: take() looks at a connection itself before handing it out.
    struct Sweep {
        std::unique_ptr<asio::steady_timer> timer;
        bool running = false;
    };

    // The pool of one worker, behind a lock of its own: the workers never wait for each other's
    // pools (another thread takes the lock only to count or to close them all).
    struct WorkerPool {
        const asio::io_context* home = nullptr;
        mutable std::mutex mutex;
        Idle idle;
        Sweep sweep;
    };

    Runtime& runtime;
    ClientOptions options;
    ssl::context tls;
    std::mutex tls_mutex;
    // One per worker of the runtime, made with the state and never changed after.
    std::vector<std::unique_ptr<WorkerPool>> pools;
    std::atomic<std::size_t> opened{0};

    // The worker a caller on `ex` runs on; the first worker for callers that run elsewhere.
    asio::io_context& home_of(const asio::any_io_executor& ex) {
        auto* w = runtime.worker_of(asio::query(ex, asio::execution::context));
        return w ? *w : runtime.io();
    }

    WorkerPool& pool_of(const asio::io_context& home) {
        for (auto& p : pools)
            if (p->home == &home) return *p;
        return *pools.front();  // (every connection's home is a worker)
    }

    std::chrono::milliseconds sweep_every() const {
        using namespace std::chrono_literals;
        return std::clamp<std::chrono::milliseconds>(options.pool_idle, 10ms, 250ms);
    }

    // Closes `c` on its worker: at once when already there.
    static void close_at_home(const std::shared_ptr<Connection>& c) {
        if (c->exec.running_in_this_thread()) c->close();
        else asio::post(c->exec, [c] { c->close(); });
    }

    // The most recently pooled connection to `origin` that is still usable; the ones found
    // unusable on the way are closed. A connection is looked at after it left the pool (it is
    // the taker's alone by then), so the lock is not held across that look.
    std::shared_ptr<Connection> take(const asio::io_context& home, const std::string& origin);

    void give_back(std::shared_ptr<Connection> c, const std::shared_ptr<State>& self);

    // On the worker `home`.
    void schedule_sweep(asio::io_context& home);
    void wait_for_sweep(asio::io_context& home, Sweep& sweep);
    void sweep(asio::io_context& home);
};

}  // namespace vorn::core::http
