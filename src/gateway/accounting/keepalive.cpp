// The one gateway source that uses Asio directly: waiting for the entry operation and the
// keep-alive timer at once needs its operators, and a keep-alive write must not be cut in
// half when the entry operation finishes during it.
#include "gateway/accounting/keepalive.hpp"

#include "gateway/log_target.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <exception>
#include <optional>
#include <utility>

#include "core/runtime.hpp"
#include "gateway/accounting/event_stream.hpp"
#include "gateway/accounting/relay.hpp"

namespace vorn::gateway {

namespace http = core::http;

namespace {

class RealTimer final : public KeepaliveTimer {
public:
    // A cancelled wait ends without an exception (the race cancels it on every answer).
    asio::awaitable<void> wait(std::chrono::milliseconds interval) override { co_await core::pause_for(interval); }
};

// Writes without letting a cancellation of the caller cut the write in half: the keep-alive
// writer is cancelled when the entry operation finishes, possibly in the middle of a write.
asio::awaitable<bool> write_whole(http::BodyWriter& writer, std::string_view bytes) {
    auto ex = co_await asio::this_coro::executor;
    auto write = writer.write(bytes);
    const bool written = co_await asio::co_spawn(
        ex, std::move(write), asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable));
    co_return written;
}

asio::awaitable<void> produce(http::BodyWriter& writer, AnswerKind kind, EntryOperation entry,
                              KeepaliveOptions options, std::shared_ptr<ActiveRequest> active) {
    struct Release {
        std::shared_ptr<ActiveRequest>& active;
        ~Release() {
            if (active) active->release();
        }
    } release{active};
    co_await run_keepalive(writer, kind, std::move(entry), std::move(options));
}

}  // namespace

std::string_view keepalive_text(AnswerKind kind) {
    return kind == AnswerKind::Events ? sse_keepalive_text : json_keepalive_text;
}

std::string_view answer_content_type(AnswerKind kind) {
    return kind == AnswerKind::Events ? event_stream_content_type : json_content_type;
}

std::shared_ptr<KeepaliveTimer> real_keepalive_timer() {
    static const std::shared_ptr<KeepaliveTimer> timer = std::make_shared<RealTimer>();
    return timer;
}

asio::awaitable<void> run_keepalive(http::BodyWriter& writer, AnswerKind kind, EntryOperation entry,
                                    KeepaliveOptions options) {
    using namespace asio::experimental::awaitable_operators;
    const std::shared_ptr<KeepaliveTimer> timer = options.timer ? options.timer : real_keepalive_timer();
    const std::string_view text = keepalive_text(kind);

    std::optional<ProxyAnswer> answer;
    std::exception_ptr failure;
    bool entry_done = false;
    bool client_gone = false;

    // Both branches end without throwing, so that the race ends with whichever finishes first
    // (the race waits for a branch that succeeds) and the other one is cancelled.
    auto run_entry = [&]() -> asio::awaitable<void> {
        try {
            answer.emplace(co_await entry());
        } catch (...) {
            failure = std::current_exception();
        }
        entry_done = true;
    };
    auto keep_alive = [&]() -> asio::awaitable<void> {
        try {
            for (;;) {
                co_await timer->wait(options.interval);
                if (entry_done) co_return;  // the entry operation wins a tie
                auto cancelled = co_await asio::this_coro::cancellation_state;
                if (cancelled.cancelled() != asio::cancellation_type::none) co_return;
                if (!co_await write_whole(writer, text)) {
                    client_gone = true;
                    co_return;
                }
            }
        } catch (...) {
        }
    };
    co_await (run_entry() || keep_alive());

    if (client_gone || !entry_done) co_return;  // the entry operation was dropped with the client
    if (failure) std::rethrow_exception(failure);
    if (!answer || !answer->body) co_return;

    BodyPtr body = std::move(answer->body);
    answer.reset();
    co_await forward_body(writer, std::move(body), options.request_id);
}

http::Response keepalive_response(GatewayState state, AnswerKind kind, EntryOperation entry,
                                  KeepaliveOptions options) {
    auto active = std::make_shared<ActiveRequest>(std::move(state));
    http::Headers headers;
    headers.add("content-type", std::string(answer_content_type(kind)));
    headers.add("cache-control", "no-cache");
    return http::Response::streaming(
        200, std::move(headers),
        // The answer is produced once: the entry (which holds the request) is handed on, not copied.
        [kind, entry = std::move(entry), options = std::move(options),
         active = std::move(active)](http::BodyWriter& writer) mutable -> asio::awaitable<void> {
            return produce(writer, kind, std::move(entry), std::move(options), std::move(active));
        });
}

}  // namespace vorn::gateway
