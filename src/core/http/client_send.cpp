// The HTTP client: a request sent on a pooled connection of the caller's worker, or a new one.
//
// Every connection belongs to one worker of the runtime (an io_context run by one thread): the
// worker of the request that opened it. All its operations, and the watchdog timer that enforces
// the time-outs by closing its socket, run there; the keep-alive pool is kept per worker, so a
// request finds the connections of its own worker and drives them with no hand-over between
// threads. A caller that runs elsewhere (not on a worker) has its operations carried over to the
// connection's worker. (Its parts: core/http/client_common.hpp.)

#include "core/http/client.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <mutex>

#include "core/http/client_head.hpp"
#include "core/http/client_stream.hpp"
#include "core/http/client_target.hpp"

namespace vorn::core::http {

std::string_view error_kind_name(ErrorKind kind) {
    switch (kind) {
        case ErrorKind::Timeout: return "timeout";
        case ErrorKind::Connect: return "connect";
        case ErrorKind::Tls: return "tls";
        case ErrorKind::Body: return "body";
        case ErrorKind::Other: break;
    }
    return "other";
}

// ---- client ---------------------------------------------------------------------------

Client::Client(Runtime& runtime, ClientOptions options)
    : state_(std::make_shared<State>(runtime, std::move(options))) {}

Client::~Client() {
    for (auto& pool : state_->pools) {
        State::Idle idle;
        {
            std::lock_guard lock(pool->mutex);
            idle.swap(pool->idle);
        }
        for (auto& [origin, list] : idle)
            for (auto& c : list) c->close();
    }
}

Status Client::add_ca_pem(std::string_view pem) {
    std::lock_guard lock(state_->tls_mutex);
    ErrorCode ec;
    state_->tls.add_certificate_authority(asio::buffer(pem.data(), pem.size()), ec);
    if (ec) return fail("could not add the certificate authority: " + ec.message());
    return ok();
}

std::size_t Client::idle_connections() const {
    std::size_t n = 0;
    for (const auto& pool : state_->pools) {
        std::lock_guard lock(pool->mutex);
        for (const auto& [origin, list] : pool->idle) n += list.size();
    }
    return n;
}

std::size_t Client::connections_opened() const { return state_->opened; }

asio::awaitable<ClientResult<ResponseStream>> Client::send(ClientRequest request) {
    // A caller cancelled before the request starts: nothing is sent (nothing could cancel it).
    if (caller_cancelled(co_await asio::this_coro::cancellation_state, co_await asio::this_coro::throw_if_cancelled()))
        co_return cancelled_failure();
    auto state = state_;
    std::unexpected<ClientError> bad_url(ClientError{});
    const std::shared_ptr<const Target> target = cached_target(request.url, &bad_url);
    if (!target) co_return std::move(bad_url);
    const Target& t = *target;
    const auto& limits = request.timeouts;
    const auto started = Clock::now();
    const auto total_deadline = limits.total.count() > 0 ? started + limits.total : Clock::time_point::max();

    const bool has_body = !request.body.empty() || request.method == "POST" || request.method == "PUT" || request.method == "PATCH";
    const HeadPlan plan = plan_head(request, t, has_body);
    if (!plan.refused.empty()) co_return std::unexpected(ClientError{ErrorKind::Other, std::string(plan.refused)});
    const std::string_view body = has_body ? std::string_view(request.body) : std::string_view();

    const auto caller = co_await asio::this_coro::executor;
    auto& home = state->home_of(caller);
    std::shared_ptr<Connection> conn;
    // A connection that leaves here neither in the response nor back in the pool is closed, on
    // every way out (a cancellation that throws out of an await too): a read pending on it holds
    // it.
    struct CloseUnlessKept {
        std::shared_ptr<Connection>& conn;
        ~CloseUnlessKept() {
            if (conn) State::close_at_home(conn);
        }
    } close_unless_kept{conn};
    ClientResult<ResponseHead> head;
    for (;;) {
        conn = state->take(home, t.origin);
        while (conn && conn->plain) {
            bool usable = false;
            if (on_home(caller, *conn)) {
                // (Connection::reclaim, in this frame.)
                conn->start_lead_read();
                co_await asio::post(conn->exec, asio::use_awaitable);
                usable = conn->lead != LeadState::Ended;
            } else {
                usable = co_await on_connection(conn, conn->reclaim());
            }
            if (usable) break;
            State::close_at_home(conn);
            conn = state->take(home, t.origin);
        }
        const bool pooled = conn != nullptr;
        if (!conn) {
            conn = std::make_shared<Connection>(home);
            ++state->opened;
            auto connect_deadline = deadline_after(limits.connect, total_deadline);
            auto connecting = conn->connect(t, &state->tls, &state->tls_mutex, connect_deadline, limits.connect);
            ClientResult<void> connected;
            if (on_home(caller, *conn)) connected = co_await std::move(connecting);
            else connected = co_await on_connection(conn, std::move(connecting));
            if (!connected) {
                if (caller_cancelled(co_await asio::this_coro::cancellation_state, co_await asio::this_coro::throw_if_cancelled()))
                    co_return cancelled_failure();
                if (connected.error().kind == ErrorKind::Timeout && connect_deadline == total_deadline && limits.total.count() > 0)
                    connected.error().message = conn->total_timeout_text(limits.total);
                co_return std::unexpected(std::move(connected.error()));
            }
        }

        auto head_deadline = deadline_after(limits.head, total_deadline);
        const bool head_is_total = head_deadline == total_deadline && limits.total.count() > 0;
        write_head(conn->head_out, request, t, plan);
        auto exchange = conn->exchange(body, request.method == "HEAD", head_deadline,
                                       head_is_total ? Connection::Limit::Total : Connection::Limit::Head,
                                       head_is_total ? limits.total : limits.head);
        if (on_home(caller, *conn)) head = co_await std::move(exchange);
        else head = co_await on_connection(conn, std::move(exchange));
        // A pooled connection the upstream reset behind the last answer's bytes shows it only
        // to the write: nothing of the request went out, so it goes out on another connection.
        if (!head && pooled && conn->request_refused) {
            State::close_at_home(conn);
            continue;
        }
        break;
    }
    if (!head) {
        if (caller_cancelled(co_await asio::this_coro::cancellation_state, co_await asio::this_coro::throw_if_cancelled()))
            co_return cancelled_failure();
        co_return std::unexpected(std::move(head.error()));
    }

    auto impl = std::make_unique<ResponseStream::Impl>();
    impl->keep_alive = true;
    impl->pool = state;
    impl->head = std::move(*head);
    impl->timeouts = limits;
    impl->total_deadline = total_deadline;
    impl->started = started;
    impl->conn = std::move(conn);
    if (impl->conn->parser->is_done()) impl->finish();
    co_return ResponseStream(std::move(impl));
}

asio::awaitable<ClientResult<ClientResponse>> Client::fetch(ClientRequest request, std::size_t body_limit) {
    auto stream = co_await send(std::move(request));
    if (!stream) co_return std::unexpected(std::move(stream.error()));
    auto body = co_await stream->read_all(body_limit);
    if (!body) co_return std::unexpected(std::move(body.error()));
    ClientResponse out;
    out.head = stream->head();
    out.body = std::move(*body);
    co_return out;
}

}  // namespace vorn::core::http
