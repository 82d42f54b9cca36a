// The one gateway source that uses Asio directly: the entry operation and the keep-alive timer
// run side by side, and a keep-alive write must not be cut in half when the entry operation
// finishes during it.
#include "gateway/accounting/keepalive.hpp"

#include "gateway/log_target.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <exception>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "core/runtime.hpp"
#include "gateway/accounting/event_stream.hpp"
#include "gateway/accounting/relay.hpp"

namespace vorn::gateway {

namespace http = core::http;

namespace {

class RealTimer final : public KeepaliveTimer {
public:
    // A cancelled wait ends without an exception.
    asio::awaitable<void> wait(std::chrono::milliseconds interval) override { co_await core::pause_for(interval); }
};

class Beat;

// The real-time beats of one execution context wait on one timer: beats that wait the same
// interval fall due in the order they were armed, so they stand in a queue, and a beat that stops
// leaves it at once (no timer armed and cancelled per answer). A beat that waits another interval
// than the queue's has a timer of its own.
class BeatClock final : public asio::execution_context::service {
public:
    static asio::execution_context::id id;
    explicit BeatClock(asio::execution_context& context) : asio::execution_context::service(context) {}

    // Queues the beat to fall due after `interval`; false where the clock waits another one.
    bool add(Beat& beat, const asio::any_io_executor& ex, std::chrono::milliseconds interval);
    // Takes the beat out of the queue (nothing where it is not in it).
    void remove(Beat& beat);

private:
    void shutdown() override;
    void unlink(Beat& beat);
    void wait_for_head();
    void fire(boost::system::error_code ec);

    std::mutex mutex_;
    std::chrono::milliseconds interval_{0};
    Beat* head_ = nullptr;
    Beat* tail_ = nullptr;
    std::optional<asio::steady_timer> timer_;
    bool waiting_ = false;  // the timer waits until `waiting_until_`, the head's time or an earlier one
    std::chrono::steady_clock::time_point waiting_until_{};
    bool down_ = false;
};

asio::execution_context::id BeatClock::id;

// The keep-alive side of an answer: after each interval, while the entry operation works, one
// keep-alive text. Real time is the context's clock or a timer with a callback (no coroutine
// while it waits); a KeepaliveTimer given in the options waits in a coroutine of its own. A
// keep-alive write is never cut in half: the answer waits for it before it forwards anything. A
// write that finds the client gone cancels the entry operation: by its own signal when the entry
// operation runs in a coroutine of its own, else through the writer.
class Beat final : public std::enable_shared_from_this<Beat> {
public:
    Beat(asio::any_io_executor ex, http::BodyWriter& writer, std::string_view text, std::chrono::milliseconds interval,
         std::shared_ptr<KeepaliveTimer> custom, asio::cancellation_signal* entry_cancel)
        : ex_(ex),
          writer_(writer),
          text_(text),
          interval_(interval),
          custom_(std::move(custom)),
          entry_cancel_(entry_cancel) {}
    ~Beat() {
        // (Only a queued beat looks at the clock: after the context's shutdown none is.)
        if (queued_.load(std::memory_order_acquire)) clock_->remove(*this);
    }
    Beat(const Beat&) = delete;
    Beat& operator=(const Beat&) = delete;

    void arm() {
        if (custom_) {
            asio::co_spawn(
                ex_,
                [self = shared_from_this()]() -> asio::awaitable<void> {
                    co_await self->custom_->wait(self->interval_);
                    self->due();
                },
                asio::bind_cancellation_slot(wait_cancel_.slot(), asio::detached));
            return;
        }
        if (!clock_) clock_ = &asio::use_service<BeatClock>(asio::query(ex_, asio::execution::context));
        if (clock_->add(*this, ex_, interval_)) return;
        if (!timer_) timer_.emplace(ex_);
        timer_->expires_after(interval_);
        timer_->async_wait([self = shared_from_this()](boost::system::error_code ec) {
            if (!ec) self->due();
        });
    }

    // The entry operation has ended: no keep-alive text from now on.
    void stop() {
        if (std::exchange(stopped_, true)) return;
        if (custom_) wait_cancel_.emit(asio::cancellation_type::terminal);
        if (clock_) clock_->remove(*this);
        if (timer_) timer_->cancel();
    }

    [[nodiscard]] bool writing() const { return writing_; }
    [[nodiscard]] bool client_gone() const { return client_gone_; }

private:
    friend class BeatClock;

    void due() {
        if (stopped_) return;  // the entry operation wins a tie
        writing_ = true;
        asio::co_spawn(
            ex_,
            [self = shared_from_this()]() -> asio::awaitable<void> {
                bool ok = true;
                if (!self->stopped_) {  // the entry operation wins a tie here too
                    try {
                        ok = co_await self->writer_.write(self->text_);
                    } catch (...) {
                        ok = false;
                    }
                }
                self->writing_ = false;
                if (self->written) self->written->cancel();
                if (!ok) {
                    self->client_gone_ = true;
                    if (!self->stopped_) {
                        if (self->entry_cancel_) self->entry_cancel_->emit(asio::cancellation_type::terminal);
                        else self->writer_.cancel_producer();
                    }
                    co_return;
                }
                if (!self->stopped_) self->arm();
            },
            asio::detached);
    }

    asio::any_io_executor ex_;
    http::BodyWriter& writer_;
    std::string_view text_;
    std::chrono::milliseconds interval_;
    std::shared_ptr<KeepaliveTimer> custom_;
    asio::cancellation_signal* entry_cancel_;  // null: the writer cancels the entry operation
    asio::cancellation_signal wait_cancel_;
    std::optional<asio::steady_timer> timer_;  // made for an interval the clock does not wait
    BeatClock* clock_ = nullptr;
    // In the clock's queue (changed under its lock).
    std::atomic<bool> queued_{false};
    Beat* prev_ = nullptr;
    Beat* next_ = nullptr;
    std::chrono::steady_clock::time_point due_at_{};
    bool stopped_ = false;
    bool writing_ = false;
    bool client_gone_ = false;

public:
    // Cancelled when a keep-alive write has ended; built only when one is still running when the
    // entry operation has ended.
    std::optional<asio::steady_timer> written;
};

bool BeatClock::add(Beat& beat, const asio::any_io_executor& ex, std::chrono::milliseconds interval) {
    const std::lock_guard lock(mutex_);
    if (down_ || interval.count() <= 0) return false;
    if (interval != interval_) {
        if (head_) return false;
        interval_ = interval;
    }
    if (beat.queued_) unlink(beat);
    beat.due_at_ = std::chrono::steady_clock::now() + interval;
    beat.queued_.store(true, std::memory_order_release);
    beat.prev_ = tail_;
    beat.next_ = nullptr;
    (tail_ ? tail_->next_ : head_) = &beat;
    tail_ = &beat;
    if (!timer_) timer_.emplace(ex);
    // (A wait for a later time is left only by a change of interval in an empty queue.)
    if (!waiting_ || waiting_until_ > head_->due_at_) wait_for_head();
    return true;
}

void BeatClock::remove(Beat& beat) {
    const std::lock_guard lock(mutex_);
    if (beat.queued_) unlink(beat);
}

void BeatClock::unlink(Beat& beat) {
    (beat.prev_ ? beat.prev_->next_ : head_) = beat.next_;
    (beat.next_ ? beat.next_->prev_ : tail_) = beat.prev_;
    beat.prev_ = beat.next_ = nullptr;
    beat.queued_.store(false, std::memory_order_release);
}

// (Under the lock, with a head.) The timer waits for the head's time.
void BeatClock::wait_for_head() {
    waiting_ = true;
    waiting_until_ = head_->due_at_;
    timer_->expires_at(head_->due_at_);
    timer_->async_wait([this](boost::system::error_code ec) { fire(ec); });
}

void BeatClock::fire(boost::system::error_code ec) {
    if (ec == asio::error::operation_aborted) return;  // given up for an earlier wait, or the context shuts down
    std::vector<std::shared_ptr<Beat>> due;
    {
        const std::lock_guard lock(mutex_);
        waiting_ = false;
        if (down_) return;
        const auto now = std::chrono::steady_clock::now();
        while (head_ && head_->due_at_ <= now) {
            Beat& beat = *head_;
            unlink(beat);
            // (A beat whose last owner is letting it go takes itself out; it has nothing due.)
            if (auto owned = beat.weak_from_this().lock()) due.push_back(std::move(owned));
        }
        if (head_) wait_for_head();
    }
    // Each on its own answer's executor.
    for (auto& beat : due) asio::post(beat->ex_, [beat] { beat->due(); });
}

void BeatClock::shutdown() {
    const std::lock_guard lock(mutex_);
    down_ = true;
    while (head_) unlink(*head_);
    timer_.reset();
}

asio::awaitable<void> produce(http::BodyWriter& writer, AnswerKind kind, EntryOperation entry,
                              KeepaliveOptions options, std::shared_ptr<ActiveRequest> active);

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
    return produce(writer, kind, std::move(entry), std::move(options), nullptr);
}

namespace {

// The keep-alive body; `active` is released before a last chunk that goes out with the end, and
// when the body ends however it ends. It runs with cancellation (the client went away) taken as
// a state that the answer looks at, not as an exception at the next co_await; the caller's
// setting is put back wherever it ends without an exception.
asio::awaitable<void> produce(http::BodyWriter& writer, AnswerKind kind, EntryOperation entry,
                              KeepaliveOptions options, std::shared_ptr<ActiveRequest> active_request) {
    struct Release {
        std::shared_ptr<ActiveRequest>& active;
        ~Release() {
            if (active) active->release();
        }
    } release{active_request};
    ActiveRequest* const active = active_request.get();
    const bool caller_throws = co_await asio::this_coro::throw_if_cancelled();
    co_await asio::this_coro::throw_if_cancelled(false);
    const auto ex = co_await asio::this_coro::executor;
    // A writer that can cancel this coroutine has the entry operation run here, else in a
    // coroutine of its own.
    const bool here = writer.cancels_producer();
    asio::cancellation_signal entry_cancel;
    const auto beat = std::make_shared<Beat>(ex, writer, keepalive_text(kind), options.interval, options.timer,
                                             here ? nullptr : &entry_cancel);

    std::optional<ProxyAnswer> answer;
    std::exception_ptr failure;
    // Run in a coroutine of its own, the entry operation has a cancellation of its own: the
    // caller's (the client went away) is handed on to it, and so is a keep-alive write that
    // finds the client gone.
    auto run_entry = [&]() -> asio::awaitable<void> {
        try {
            answer.emplace(co_await entry());
        } catch (...) {
            failure = std::current_exception();
        }
        beat->stop();
    };
    auto caller = co_await asio::this_coro::cancellation_state;
    if (caller.cancelled() != asio::cancellation_type::none) {  // the client is gone already
        co_await asio::this_coro::throw_if_cancelled(caller_throws);
        co_return;
    }
    if (here) {
        beat->arm();
        // Cancellation is taken as by a coroutine of its own: as an exception at the next wait.
        co_await asio::this_coro::throw_if_cancelled(true);
        try {
            answer.emplace(co_await entry());
        } catch (...) {
            failure = std::current_exception();
        }
        co_await asio::this_coro::throw_if_cancelled(false);
    } else {
        asio::cancellation_slot outer = caller.slot();
        if (outer.is_connected())
            outer.assign([&entry_cancel](asio::cancellation_type type) { entry_cancel.emit(type); });
        beat->arm();
        auto running = run_entry();
        co_await asio::co_spawn(ex, std::move(running),
                                asio::bind_cancellation_slot(entry_cancel.slot(), asio::use_awaitable));
        if (outer.is_connected()) outer.clear();
    }
    beat->stop();

    if (beat->writing()) {
        // A keep-alive write still running is waited for, even by a cancelled answer: the writer
        // must outlive it.
        const bool throws = co_await asio::this_coro::throw_if_cancelled();
        co_await asio::this_coro::throw_if_cancelled(false);
        if (!beat->written) beat->written.emplace(ex);
        while (beat->writing()) {
            beat->written->expires_at(std::chrono::steady_clock::time_point::max());
            boost::system::error_code ec;
            co_await beat->written->async_wait(
                asio::bind_cancellation_slot(asio::cancellation_slot(), asio::redirect_error(asio::use_awaitable, ec)));
        }
        co_await asio::this_coro::throw_if_cancelled(throws);
    }
    auto now = co_await asio::this_coro::cancellation_state;
    const bool forward = !beat->client_gone() && now.cancelled() == asio::cancellation_type::none;  // else dropped with the client
    if (forward && failure) std::rethrow_exception(failure);
    if (forward && answer && answer->body) {
        BodyPtr body = std::move(answer->body);
        answer.reset();
        co_await forward_body(writer, std::move(body), options.request_id, active);
    }
    co_await asio::this_coro::throw_if_cancelled(caller_throws);
}

}  // namespace

http::Response keepalive_response(GatewayState state, AnswerKind kind, EntryOperation entry,
                                  KeepaliveOptions options) {
    auto active = std::make_shared<ActiveRequest>(std::move(state));
    http::Headers headers;
    headers.add("content-type", answer_content_type(kind));
    headers.add("cache-control", "no-cache");
    auto res = http::Response::streaming(
        200, std::move(headers),
        // The answer is produced once: the entry (which holds the request) is handed on, not copied.
        [kind, entry = std::move(entry), options = std::move(options),
         active = std::move(active)](http::BodyWriter& writer) mutable -> asio::awaitable<void> {
            return produce(writer, kind, std::move(entry), std::move(options), std::move(active));
        });
    res.head_hold = answer_head_hold;
    return res;
}

}  // namespace vorn::gateway
