#pragma once
// The hang-up watch: while a request's work runs (its handler, the producer of a streamed body)
// a read stays pending on the client's socket, so that a client that goes away cancels the work.
// The read goes into the connection's buffer: what it brings is the next request's start, and
// when the work ends on an empty buffer the read is left pending as the wait for that request.
//
// This file holds the watch's states and what each event does to them; the session does the
// I/O the returned action names (core/http/hangup_watch.cpp).

#include <cstdint>

namespace vorn::core::http {

enum class WatchState : std::uint8_t {
    Off,      // no watch read of the work's is pending
    Reading,  // a read is pending: its end tells of a hang-up
    Holding,  // the read brought more from the client (a pipelined request): nothing more can be
              // learnt from the socket until the work ends, or the connection is cut
    Ending,   // the work has ended and the pending read is being broken off
    Carried,  // the work has ended with the read left pending as the wait for the next request
};

enum class WatchEvent : std::uint8_t {
    WorkStarts,    // a handler (and maybe a streamed body) starts
    ReadFailed,    // the pending read ended with an error (closed, reset, cut, broken off)
    ReadGotBytes,  // the pending read brought bytes
    WorkEndsIdle,  // the work ended with nothing buffered and the buffer at its usual room
    WorkEnds,      // the work ended otherwise (bytes buffered, or a grown buffer to shrink)
    Cut,           // the server cuts the connection
};

enum class WatchAction : std::uint8_t {
    None,
    StartRead,   // start the read
    ClientGone,  // the client has gone: cancel what the work awaits
    HandOver,    // the read's result is the wait for the next request's
    BreakOff,    // cancel the pending read (its end is then waited for: it writes into the buffer)
};

struct WatchStep {
    WatchState next;
    WatchAction action;
    friend constexpr bool operator==(WatchStep, WatchStep) = default;
};

// What `event` does in `state`. Events that cannot come in a state (a read ending with none
// pending, work starting while a watch runs) leave it as it is, except that a read's end always
// leaves the watch off.
constexpr WatchStep watch_step(WatchState state, WatchEvent event) noexcept {
    using S = WatchState;
    using E = WatchEvent;
    using A = WatchAction;
    switch (event) {
        case E::WorkStarts:
            if (state == S::Off) return {S::Reading, A::StartRead};
            break;
        case E::ReadFailed:
        case E::ReadGotBytes:
            // A carried read is the wait for the next request: its result is that wait's.
            if (state == S::Carried) return {S::Off, A::HandOver};
            // An error is the end of the connection. More from the client: the watch holds.
            if (state == S::Reading)
                return event == E::ReadFailed ? WatchStep{S::Off, A::ClientGone} : WatchStep{S::Holding, A::None};
            // The work ended first: the read was broken off.
            return {S::Off, A::None};
        case E::WorkEndsIdle:
            if (state == S::Reading) return {S::Carried, A::None};
            if (state == S::Holding) return {S::Off, A::None};
            break;
        case E::WorkEnds:
            if (state == S::Reading) return {S::Ending, A::BreakOff};
            if (state == S::Holding) return {S::Off, A::None};
            break;
        case E::Cut:
            // A holding watch learns nothing more from the socket: the cut is the client's going
            // away. A pending read ends on the close by itself.
            if (state == S::Holding) return {S::Off, A::ClientGone};
            break;
    }
    return {state, A::None};
}

}  // namespace vorn::core::http
