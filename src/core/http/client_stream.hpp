#pragma once
// The answer stream of the HTTP client (not for use outside core/http): the state behind a
// ResponseStream, and how a caller's operation reaches its connection's worker.

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <memory>

#include "core/http/client_pool.hpp"

namespace vorn::core::http {

struct ResponseStream::Impl {
    std::shared_ptr<Connection> conn;
    std::weak_ptr<Client::State> pool;
    ResponseHead head;
    Timeouts timeouts;
    Clock::time_point total_deadline = Clock::time_point::max();
    Clock::time_point started{};  // when the request's send began
    bool keep_alive = false;
    bool finished = false;
    bool broken = false;

    ~Impl() { release(); }

    // Drops the connection (closing it) unless it went back to the pool.
    void release();
    // The body has ended: the connection goes back to the pool when both sides keep it alive.
    void finish();
};

// Whether the caller's coroutine has been cancelled (`cs` its state, `throws` its
// throw_if_cancelled), read in the caller's own frame. A caller that lets cancellation throw
// (Asio's default) gets the exception here, as from any other operation.
inline bool caller_cancelled(const asio::cancellation_state& cs, bool throws) {
    if (cs.cancelled() == asio::cancellation_type::none) return false;
    if (throws) throw boost::system::system_error(asio::error::operation_aborted);
    return true;
}

inline std::unexpected<ClientError> cancelled_failure() {
    return std::unexpected(ClientError{ErrorKind::Other, "request cancelled", true});
}

// Whether a caller on `ex` runs on the connection's own worker.
inline bool on_home(const asio::any_io_executor& ex, const Connection& conn) {
    return &asio::query(ex, asio::execution::context) == static_cast<asio::execution_context*>(&conn.home);
}

// Runs one operation of a connection on the connection's worker, for a caller elsewhere (a
// caller on that worker, the usual case as the pool is per worker, awaits the operation itself,
// and its cancellation reaches the operation directly). The operation is handed over; the
// caller's cancellation is not handed into it (a cancellation slot may only be used from one
// thread) but closes the connection on its own worker, which ends the operation with an error
// (and the caller then gets the cancellation).
template <class T>
asio::awaitable<T> on_connection(const std::shared_ptr<Connection>& conn, asio::awaitable<T> op) {
    auto cs = co_await asio::this_coro::cancellation_state;
    asio::cancellation_slot slot = cs.slot();
    if (slot.is_connected())
        slot.assign([conn](asio::cancellation_type) { asio::post(conn->exec, [conn] { conn->close(); }); });
    auto token = asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable);
    T result = co_await asio::co_spawn(conn->exec, std::move(op), token);
    if (slot.is_connected()) slot.clear();
    co_return result;
}

}  // namespace vorn::core::http
