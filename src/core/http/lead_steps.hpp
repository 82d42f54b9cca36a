#pragma once
// The lead read of a plain upstream connection: the first read of an answer, into the
// connection's buffer, started before its request is written. An answer costs one read that
// finds nothing (the socket is looked at before the upstream could have answered): this is that
// read. Started on a pooled connection it is also the look at it: it ends at once on a
// connection the upstream closed (or sent stray bytes on) and waits on one still usable.
//
// This file holds the read's states and what each event does to them; the connection does the
// I/O the returned action names (core/http/lead_read.cpp).

#include <cstdint>

namespace vorn::core::http {

enum class LeadState : std::uint8_t {
    None,     // no lead read: the answer's head is read once the request is written
    Pending,  // started and not ended; nobody waits for it
    Awaited,  // started and not ended; the exchange waits for its end
    Ended,    // ended, its result and bytes kept for the exchange to take
};

enum class LeadEvent : std::uint8_t {
    Start,     // a request is about to be written, or a pooled connection is looked at
    ReadEnds,  // the read's completion runs
    Await,     // the exchange, its request written, waits for the read's end
    Take,      // the exchange takes the ended read's result
    Dropped,   // the read's completion was dropped without running (the worker stopped)
};

enum class LeadAction : std::uint8_t {
    None,
    StartRead,  // start the read into the buffer
    Hook,       // the exchange waits: its cancellation breaks the read off
    Wake,       // resume the waiting exchange
    Drop,       // drop the waiting exchange: the read it waits for will never end
};

struct LeadStep {
    LeadState next;
    LeadAction action;
    friend constexpr bool operator==(LeadStep, LeadStep) = default;
};

// What `event` does in `state`. There is one lead read at a time, and its result is taken once:
// events that cannot come in a state leave it as it is.
constexpr LeadStep lead_step(LeadState state, LeadEvent event) noexcept {
    using S = LeadState;
    using E = LeadEvent;
    using A = LeadAction;
    switch (event) {
        case E::Start:
            if (state == S::None) return {S::Pending, A::StartRead};
            break;
        case E::ReadEnds:
            if (state == S::Pending) return {S::Ended, A::None};
            if (state == S::Awaited) return {S::Ended, A::Wake};
            break;
        case E::Await:
            if (state == S::Pending) return {S::Awaited, A::Hook};
            break;
        case E::Take:
            if (state == S::Ended) return {S::None, A::None};
            break;
        case E::Dropped:
            if (state == S::Pending) return {S::None, A::None};
            if (state == S::Awaited) return {S::None, A::Drop};
            break;
    }
    return {state, A::None};
}

}  // namespace vorn::core::http
