#pragma once
// The deadline watch of an upstream connection: while one of its operations runs (connecting,
// writing the request and reading the answer's head, reading a piece of the body) a deadline
// holds, and when it passes the connection is closed, which ends the operation with an error
// that reads as a time-out. One timer wait stays pending across operations instead of being
// cancelled and set again for each (each cancellation would post a handler and wake a thread):
// a wait that ends before the deadline in force waits again for it, and a deadline later than
// the pending wait's end leaves that wait as it is.
//
// This file holds the watch's states and what each event does to them; the connection does
// the I/O the returned action names (core/http/deadline_watch.cpp).

#include <cstdint>

namespace vorn::core::http {

enum class DeadlineState : std::uint8_t {
    Idle,     // no wait of the timer's is pending and no deadline holds
    Resting,  // a wait (for an earlier deadline) is pending, no deadline holds: it stays pending
              // while the connection sits in the pool and serves its next request
    Armed,    // a deadline holds, and a wait is pending that ends at it or before
    Passed,   // the deadline passed and the connection was closed: the operation timed out
};

enum class DeadlineEvent : std::uint8_t {
    ArmBefore,    // an operation starts with a deadline before the timer's expiry
    ArmAfter,     // an operation starts with a deadline at or after the timer's expiry
    ArmNone,      // an operation starts with no deadline
    Disarm,       // the operation ended
    WaitEarly,    // a wait ended on its time, before the deadline in force
    WaitDue,      // a wait ended on its time, at or after the deadline in force
    WaitAborted,  // a wait was cancelled (by a wait set sooner, or the connection's close)
    Close,        // the connection closes
};

enum class DeadlineAction : std::uint8_t {
    None,
    StartWait,  // set the timer to the deadline and wait (a wait still pending ends aborted)
    TimeOut,    // close the connection: its operation fails as timed out
};

struct DeadlineStep {
    DeadlineState next;
    DeadlineAction action;
    friend constexpr bool operator==(DeadlineStep, DeadlineStep) = default;
};

// What `event` does in `state`. A wait that ends while no deadline holds is one that was
// replaced, or one left from an earlier deadline: it only ends the rest. An aborted wait tells
// nothing (the wait that replaced it is pending, or the connection is closed).
constexpr DeadlineStep deadline_step(DeadlineState state, DeadlineEvent event) noexcept {
    using S = DeadlineState;
    using E = DeadlineEvent;
    using A = DeadlineAction;
    switch (event) {
        case E::ArmBefore:
            return {S::Armed, A::StartWait};
        case E::ArmAfter:
            // The pending wait ends first and looks again.
            if (state == S::Resting || state == S::Armed) return {S::Armed, A::None};
            return {S::Armed, A::StartWait};
        case E::ArmNone:
        case E::Disarm:
            if (state == S::Armed) return {S::Resting, A::None};
            // A time-out is told until the next operation starts.
            if (state == S::Passed && event == E::ArmNone) return {S::Idle, A::None};
            break;
        case E::WaitEarly:
            if (state == S::Armed) return {S::Armed, A::StartWait};
            if (state == S::Resting) return {S::Idle, A::None};
            break;
        case E::WaitDue:
            if (state == S::Armed) return {S::Passed, A::TimeOut};
            if (state == S::Resting) return {S::Idle, A::None};
            break;
        case E::WaitAborted:
            break;
        case E::Close:
            // The close cancels the pending wait.
            if (state != S::Passed) return {S::Idle, A::None};
            break;
    }
    return {state, A::None};
}

}  // namespace vorn::core::http
