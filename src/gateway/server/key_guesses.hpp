#pragma once
// Wrong keys counted per peer, wherever the gateway key is tried: on the gateway's own port and
// at the web login (whose password is the gateway key), so a peer locked on one is locked on
// both. After `limit` failures within `window` the peer is locked until its oldest counted
// failure leaves the window; a success clears the peer's count. Other peers are never affected.
// This machine's own addresses (127.0.0.0/8 and ::1) are one peer; an IPv6 peer is counted by its
// /64 network (one host is handed a whole /64, and may take any address in it), an IPv4-mapped
// IPv6 address as its IPv4 address.
//
// Cheap for the request path: whether a peer has anything on record is read from a table of
// atomic counters (one relaxed load, no lock); the lock is taken only for a peer that has
// failures on record (or shares a counter with one) and to count a failure. Safe to use from
// several threads.

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <map>

#include "core/time/clock.hpp"

namespace vorn::gateway {

class KeyGuesses {
public:
    static constexpr std::size_t default_limit = 10;
    static constexpr std::chrono::seconds default_window{600};
    // The name under which this machine's own addresses are counted (and logged).
    static constexpr std::string_view loopback_peer = "loopback";

    explicit KeyGuesses(std::size_t limit = default_limit, std::chrono::seconds window = default_window);
    KeyGuesses(const KeyGuesses&) = delete;
    KeyGuesses& operator=(const KeyGuesses&) = delete;

    // The peer a connection's failures are counted under: "loopback", an IPv4 address as it is
    // written, an IPv6 address as its network ("2001:db8:1:2::/64"). Anything else is taken as
    // it is.
    static std::string counted_as(bool loopback, std::string_view address);

    // False when the peer surely has nothing on record (no lock taken); true may be a neighbour's.
    [[nodiscard]] bool on_record(std::string_view peer) const noexcept {
        return slots_[slot(peer)].load(std::memory_order_relaxed) != 0;
    }

    // While the peer is locked: the whole seconds until it may try again (at least 1).
    std::optional<std::chrono::seconds> locked(std::string_view peer, core::time::Instant now);

    struct Failure {
        std::size_t failures = 0;                    // within the window, this one included
        std::optional<std::chrono::seconds> locks;  // set when this failure locked the peer: for how long
    };
    // Counts a failure.
    Failure failed(std::string_view peer, core::time::Instant now);
    void succeeded(std::string_view peer);

private:
    static constexpr std::size_t slot_count = 256;
    static std::size_t slot(std::string_view peer) noexcept { return std::hash<std::string_view>{}(peer) % slot_count; }

    using Times = std::deque<core::time::Instant>;
    using Map = std::map<std::string, Times, std::less<>>;

    // The peer's failures still within the window (its record dropped when none is left).
    Times* recent(std::string_view peer, core::time::Instant now);
    Map::iterator forget(Map::iterator it);
    void forget_stale(core::time::Instant now);
    [[nodiscard]] std::chrono::seconds wait_left(const Times& times, core::time::Instant now) const;

    std::size_t limit_;
    std::chrono::seconds window_;
    std::mutex mutex_;
    Map failures_;
    // How many peers on record fall on each slot; changed under `mutex_` only.
    std::array<std::atomic<std::uint32_t>, slot_count> slots_{};
};

// Counts a wrong key of `peer` and logs WARN "peer locked after wrong keys" when it locks the
// peer (never the key that was tried). Gives the failures within the window.
std::size_t count_wrong_key(KeyGuesses& guesses, std::string_view peer, core::time::Instant now);

}  // namespace vorn::gateway
