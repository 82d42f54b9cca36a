// The keep-alive pool: connections handed out and taken back per worker, and the sweep that
// closes the ones gone stale.

#include "core/http/client_pool.hpp"

namespace vorn::core::http {

// Keeps connections for reuse, listed by origin in one pool per worker. take pops the newest and
// give_back appends, each under that pool's lock, while unusable or surplus connections are closed
// after the lock is released. A connection pooled while no sweep runs starts one on its worker;
// the sweep sets its timer again as long as connections remain and stops once the pool is empty.
// The posted start and the timer hold the state weakly, so neither keeps it alive.
Client::State::State(Runtime& rt, ClientOptions o)
    : runtime(rt), options(std::move(o)), tls(ssl::context::tls_client) {
    tls.set_default_verify_paths();
    tls.set_verify_mode(ssl::verify_peer);
    for (const auto& pem : options.extra_ca_pem) {
        ErrorCode ec;
        tls.add_certificate_authority(asio::buffer(pem), ec);
    }
    for (std::size_t i = 0; i < runtime.io_threads(); ++i) {
        pools.push_back(std::make_unique<WorkerPool>());
        pools.back()->home = &runtime.worker(i);
    }
}

std::shared_ptr<Connection> Client::State::take(const asio::io_context& home, const std::string& origin) {
    WorkerPool& pool = pool_of(home);
    for (;;) {
        std::shared_ptr<Connection> c;
        {
            std::lock_guard lock(pool.mutex);
            auto it = pool.idle.find(origin);
            // A list emptied by take or by the sweep stays in the map, so a found origin may still
            // have no connection.
            if (it == pool.idle.end() || it->second.empty()) return nullptr;
            c = std::move(it->second.back());
            it->second.pop_back();
        }
        // A plain connection is looked at by the first read of its answer (Connection::reclaim).
        if (Clock::now() - c->idle_since < options.pool_idle && c->looks_usable() && (c->plain || c->nothing_to_read()))
            return c;
        close_at_home(c);
    }
}

void Client::State::give_back(std::shared_ptr<Connection> c, const std::shared_ptr<State>& self) {
    c->idle_since = Clock::now();
    c->parser.reset();
    WorkerPool& pool = pool_of(c->home);
    {
        std::lock_guard lock(pool.mutex);
        auto& list = pool.idle[c->origin];
        if (list.size() < options.max_idle_per_origin) {
            if (!pool.sweep.running) {
                // Set under the lock before the post runs, so connections given back in the
                // meantime do not start a second sweep.
                pool.sweep.running = true;
                asio::post(c->exec, [home = &c->home, self = std::weak_ptr<State>(self)] {
                    if (auto state = self.lock()) state->schedule_sweep(*home);
                });
            }
            list.push_back(std::move(c));
            return;
        }
    }
    close_at_home(c);
}

void Client::State::schedule_sweep(asio::io_context& home) {
    WorkerPool& pool = pool_of(home);
    std::lock_guard lock(pool.mutex);
    if (!pool.sweep.timer) pool.sweep.timer = std::make_unique<asio::steady_timer>(home);
    wait_for_sweep(home, pool.sweep);
}

// Both callers hold the pool's lock here. The wait follows pool_idle within bounds: 100 ms stays
// 100 ms, 5 s becomes 250 ms and 3 ms becomes 10 ms.
void Client::State::wait_for_sweep(asio::io_context& home, Sweep& sweep) {
    sweep.timer->expires_after(sweep_every());
    sweep.timer->async_wait([&home, self = weak_from_this()](ErrorCode ec) {
        if (ec) return;
        if (auto state = self.lock()) state->sweep(home);
    });
}

void Client::State::sweep(asio::io_context& home) {
    std::vector<std::shared_ptr<Connection>> gone;
    WorkerPool& pool = pool_of(home);
    {
        std::lock_guard lock(pool.mutex);
        bool any = false;
        const auto now = Clock::now();
        for (auto& [origin, list] : pool.idle) {
            std::erase_if(list, [&](const std::shared_ptr<Connection>& c) {
                if (now - c->idle_since < options.pool_idle && c->alive()) return false;
                // The copy keeps the connection alive after its list entry is erased, until it is
                // closed below.
                gone.push_back(c);
                return true;
            });
            any = any || !list.empty();
        }
        if (any) {
            wait_for_sweep(home, pool.sweep);
        } else {
            // Cleared under the lock that give_back takes, so a connection pooled right after this
            // finds no sweep running and starts a new one.
            pool.sweep.running = false;
        }
    }
    // This already runs on the connections' own worker, so they are closed directly, with the lock
    // released.
    for (auto& c : gone) c->close();
}

}  // namespace vorn::core::http
