// The connection's side of the lead read: the read itself, the exchange's wait for its end, and
// what the read's steps (core/http/lead_steps.hpp) make the connection do.

#include "core/http/lead_steps.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/read_size.hpp>

#include "core/http/client_connection.hpp"

namespace vorn::core::http {

// The completion of the lead read. Dropped without having run (the worker stopped with the read
// pending), it drops the coroutine waiting for it too: that wait holds the connection, which
// holds the wait.
class Connection::LeadDone {
public:
    explicit LeadDone(std::shared_ptr<Connection> c) : c_(std::move(c)) {}
    LeadDone(LeadDone&& other) noexcept : c_(std::move(other.c_)), ran_(other.ran_) {}
    LeadDone& operator=(LeadDone&&) = delete;
    ~LeadDone() {
        if (c_ && !ran_) c_->lead_event(LeadEvent::Dropped);
    }
    void operator()(ErrorCode ec, std::size_t got) {
        ran_ = true;
        c_->buffer.commit(got);
        c_->lead_ec = ec;
        c_->lead_event(LeadEvent::ReadEnds);
    }

private:
    std::shared_ptr<Connection> c_;
    bool ran_ = false;
};

// Moves the read on by `event` and does what the step names.
void Connection::lead_event(LeadEvent event) {
    const LeadStep step = lead_step(lead, event);
    lead = step.next;
    switch (step.action) {
        case LeadAction::None:
            break;
        case LeadAction::StartRead:
            // A quiet read: when the last read on the socket emptied it (as a pooled
            // connection's last answer usually did), this one is not tried before the socket is
            // readable again, and a close, a reset or stray bytes since then make it end at
            // once. (A wait for readiness instead would change the socket's registration, a
            // system call of its own.)
            lead_ec = {};
            quiet.async_read_some(*plain, buffer.prepare(beast::read_size(buffer, chunk_capacity)),
                                  LeadDone(shared_from_this()));
            break;
        case LeadAction::Hook: {
            // The stored handler carries the waiter's cancellation on a slot of its own.
            auto slot = lead_waiter.get_cancellation_slot();
            if (slot.is_connected()) {
                lead_slot = slot;
                slot.assign([this](asio::cancellation_type) {
                    ErrorCode ignored;
                    plain->cancel(ignored);
                });
            }
            break;
        }
        case LeadAction::Wake: {
            if (lead_slot.is_connected()) lead_slot.clear();
            lead_slot = {};
            auto waiter = std::move(lead_waiter);
            if (waiter) std::move(waiter)();
            break;
        }
        case LeadAction::Drop: {
            auto dropped = std::move(lead_waiter);
            break;
        }
    }
}

// Starts the lead read, unless one is started and not yet taken.
void Connection::start_lead_read() { lead_event(LeadEvent::Start); }

// A pooled plain connection taken for a request: whether it is still usable. A lead read that
// ended at once has had its end run by the time the turn given here comes back.
asio::awaitable<bool> Connection::reclaim() {
    start_lead_read();
    co_await asio::post(exec, asio::use_awaitable);
    co_return lead != LeadState::Ended;
}

// Waits for the lead read's end (called only before it has ended: the wait is the operation
// itself, with no coroutine of its own). A cancellation of the waiting coroutine breaks the
// read off.
asio::awaitable<void> Connection::lead_read() {
    return asio::async_initiate<const asio::use_awaitable_t<>, void()>(
        [this](auto waiter) {
            // (Swapped in: this Asio's move assignment of the handler recurses without end.)
            asio::any_completion_handler<void()>(std::move(waiter)).swap(lead_waiter);
            lead_event(LeadEvent::Await);
        },
        asio::use_awaitable);
}

}  // namespace vorn::core::http

