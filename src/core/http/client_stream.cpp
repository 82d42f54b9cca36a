// The answer stream: the body handed out piece by piece, and the connection's way back to the
// pool once it has ended.

#include "core/http/client_stream.hpp"

#include <utility>

namespace vorn::core::http {

void ResponseStream::Impl::release() {
    if (!conn) return;
    auto c = std::move(conn);
    asio::post(c->exec, [c] { c->close(); });
}

// Every operation of the connection has ended its deadline by then.
void ResponseStream::Impl::finish() {
    finished = true;
    auto p = pool.lock();
    if (p && keep_alive && conn && conn->parser && conn->parser->is_done() && conn->parser->keep_alive()) {
        p->give_back(std::move(conn), p);
        return;
    }
    release();
}

ResponseStream::ResponseStream() = default;
ResponseStream::ResponseStream(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ResponseStream::ResponseStream(ResponseStream&&) noexcept = default;
ResponseStream& ResponseStream::operator=(ResponseStream&&) noexcept = default;
ResponseStream::~ResponseStream() = default;

Headers ResponseStream::take_headers() {
    if (!impl_) return {};
    return std::exchange(impl_->head.headers, {});
}

const ResponseHead& ResponseStream::head() const {
    static const ResponseHead empty;
    return impl_ ? impl_->head : empty;
}

bool ResponseStream::done() const { return !impl_ || impl_->finished; }

void ResponseStream::limit_whole(std::chrono::milliseconds total) {
    if (!impl_ || impl_->finished || total.count() <= 0) return;
    const auto deadline = impl_->started + total;
    if (deadline >= impl_->total_deadline) return;
    impl_->total_deadline = deadline;
    impl_->timeouts.total = total;
}

bool ResponseStream::at_end() const {
    if (!impl_ || impl_->finished) return true;
    return !impl_->broken && impl_->conn && impl_->conn->parser && impl_->conn->parser->is_done();
}

asio::awaitable<ClientResult<std::optional<std::string>>> ResponseStream::next_chunk() {
    if (!impl_ || impl_->finished) co_return std::nullopt;
    if (impl_->broken || !impl_->conn)
        co_return client_fail(ErrorKind::Body, "the response body was already broken off");
    // The stream holds its connection while the read runs: no reference count per chunk.
    const std::shared_ptr<Connection>& conn = impl_->conn;
    // The body's end already parsed: nothing to read.
    if (conn->parser && conn->parser->is_done()) {
        impl_->finish();
        co_return std::nullopt;
    }
    ClientResult<std::optional<std::string>> result;
    const bool here = on_home(co_await asio::this_coro::executor, *conn);
    // On the connection's worker, bytes already received are taken without a read.
    auto ready = here ? conn->buffered_chunk(impl_->timeouts.idle, impl_->timeouts.total) : std::nullopt;
    if (ready) {
        result = std::move(*ready);
    } else {
        auto read = conn->read_chunk(impl_->total_deadline, impl_->timeouts.idle, impl_->timeouts.total);
        if (here) result = co_await std::move(read);
        else result = co_await on_connection(conn, std::move(read));
    }
    if (!result) {
        impl_->broken = true;
        impl_->release();
        if (caller_cancelled(co_await asio::this_coro::cancellation_state, co_await asio::this_coro::throw_if_cancelled()))
            co_return cancelled_failure();
    } else if (!*result) {
        impl_->finish();
    }
    co_return result;
}

asio::awaitable<ClientResult<std::string>> ResponseStream::read_all(std::size_t limit) {
    std::string body;
    for (;;) {
        // The body's end already parsed: no call for it.
        if (at_end() && impl_ && !impl_->finished) {
            impl_->finish();
            break;
        }
        auto chunk = co_await next_chunk();
        if (!chunk) co_return std::unexpected(std::move(chunk.error()));
        if (!*chunk) break;
        if (body.size() + (*chunk)->size() > limit) {
            impl_->broken = true;
            impl_->release();
            co_return client_fail(ErrorKind::Body, "the response body is longer than " + std::to_string(limit) + " bytes");
        }
        // The first piece is taken as it is (a body in one piece is not copied again).
        if (body.empty()) body = std::move(**chunk);
        else body.append(**chunk);
    }
    co_return body;
}

}  // namespace vorn::core::http
