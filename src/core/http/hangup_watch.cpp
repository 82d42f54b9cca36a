// The session's side of the hang-up watch: the read it keeps pending, and what the watch's steps
// (core/http/hangup_steps.hpp) make it do.

#include "core/http/hangup_steps.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/read_size.hpp>

#include "core/http/session.hpp"

namespace vorn::core::http {

// The completion of the watch's read. Dropped without having run (the worker stopped with the
// read pending), it drops the connection's coroutine waiting for it too: that wait holds the
// session, which holds the wait.
class Session::WatchDone {
public:
    explicit WatchDone(std::shared_ptr<Session> self) : self_(std::move(self)) {}
    WatchDone(WatchDone&& other) noexcept : self_(std::move(other.self_)), ran_(other.ran_) {}
    WatchDone& operator=(WatchDone&&) = delete;
    ~WatchDone() {
        if (self_ && !ran_) {
            auto dropped = std::move(self_->next_waiter_);
        }
    }
    void operator()(boost::system::error_code ec, std::size_t got) {
        ran_ = true;
        self_->watched(ec, got);
    }

private:
    std::shared_ptr<Session> self_;
    bool ran_ = false;
};

// Moves the watch on by `event` (`ec`: the result of a read that ended) and does what the step
// names.
void Session::watch_event(WatchEvent event, const boost::system::error_code& ec) {
    const WatchStep step = watch_step(watch_, event);
    watch_ = step.next;
    switch (step.action) {
        case WatchAction::None:
            break;
        case WatchAction::StartRead:
            // The watch is a read into the connection's buffer: the socket is already watched
            // for input, so this costs no change of its registration, and what it reads is the
            // next request's start. The request's bytes were read by a quiet read that emptied
            // the socket: this one waits for the socket's next readiness (a close, a reset or
            // more bytes) without first trying a receive.
            client_gone_ = false;
            quiet_.async_read_some(socket_, buffer_.prepare(beast::read_size(buffer_, session_read_chunk)),
                                   asio::bind_cancellation_slot(watch_cancel_.slot(), WatchDone(shared_from_this())));
            break;
        case WatchAction::ClientGone:
            client_went();
            break;
        case WatchAction::HandOver:
            next_ec_ = ec;
            if (next_waiter_) {
                auto waiter = std::move(next_waiter_);
                std::move(waiter)();
                break;
            }
            next_done_ = true;
            break;
        case WatchAction::BreakOff:
            watch_cancel_.emit(asio::cancellation_type::terminal);
            break;
    }
}

void Session::start_watch() { watch_event(WatchEvent::WorkStarts); }

void Session::watched(const boost::system::error_code& ec, std::size_t got) {
    buffer_.commit(got);
    watch_event(ec ? WatchEvent::ReadFailed : WatchEvent::ReadGotBytes, ec);
}

// The client went away while the work runs: what the work awaits is cancelled.
void Session::client_went() {
    client_gone_ = true;
    hold_.cancel();
    gone_signal_.emit(asio::cancellation_type::terminal);
}

// The work has ended. The watch's read, reading into an empty buffer, stays pending as the wait
// for the next request: the buffer is not touched until then (it has nothing to parse, and
// is not shrunk when the read has its usual room). Otherwise it is broken off (its end is then
// waited for, as it writes into the buffer).
void Session::end_watch() {
    const bool idle = buffer_.size() == 0 && buffer_.capacity() <= session_carry_capacity;
    watch_event(idle ? WatchEvent::WorkEndsIdle : WatchEvent::WorkEnds);
    if (watch_ == WatchState::Carried) next_done_ = false;
}

// The carried read's end, when it has not ended yet (its result is then in `next_ec_`).
asio::awaitable<void> Session::carried_read() {
    return asio::async_initiate<const asio::use_awaitable_t<>, void()>(
        // (Swapped in: this Asio's move assignment of the handler recurses without end.)
        [this](auto waiter) { asio::any_completion_handler<void()>(std::move(waiter)).swap(next_waiter_); },
        asio::use_awaitable);
}

asio::awaitable<void> Session::watch_ended() {
    while (watch_ == WatchState::Ending) co_await asio::post(socket_.get_executor(), asio::use_awaitable);
}

// Work that failed (threw) leaves the watch to end by itself: the answer is then the client's
// going away.
asio::awaitable<void> Session::client_gone() {
    boost::system::error_code ec;
    while (!client_gone_) {
        hold_.expires_at(Clock::time_point::max());
        co_await hold_.async_wait(
            asio::bind_cancellation_slot(asio::cancellation_slot(), asio::redirect_error(asio::use_awaitable, ec)));
    }
}

}  // namespace vorn::core::http
