#pragma once
// Failed web logins counted per peer address: after `limit` failures within `window` the
// peer is locked out until its oldest counted failure leaves the window. A success clears the
// peer's count. Other peers are never affected. Safe to use from several threads.

#include <chrono>
#include <cstddef>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "core/time/clock.hpp"

namespace vorn::webui {

class LoginThrottle {
public:
    static constexpr std::size_t default_limit = 10;
    static constexpr std::chrono::seconds default_window{600};

    explicit LoginThrottle(std::size_t limit = default_limit, std::chrono::seconds window = default_window);

    // While the peer is locked out: the whole seconds until it may try again (at least 1).
    std::optional<std::chrono::seconds> locked(const std::string& peer, core::time::Instant now);
    // Counts a failure; gives the peer's failures within the window, this one included.
    std::size_t failed(const std::string& peer, core::time::Instant now);
    void succeeded(const std::string& peer);

private:
    // The peer's failures still within the window.
    std::deque<core::time::Instant>* recent(const std::string& peer, core::time::Instant now);
    void forget_stale(core::time::Instant now);

    std::size_t limit_;
    std::chrono::seconds window_;
    std::mutex mutex_;
    std::map<std::string, std::deque<core::time::Instant>> failures_;
};

}  // namespace vorn::webui
