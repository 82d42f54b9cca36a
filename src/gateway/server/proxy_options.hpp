#pragma once
// What a gateway instance's proxy paths are given at creation: how they see time (clock,
// waits between passes, upstream limits, keep-alive interval) and where the vendors' Anthropic
// bases are looked up. Both belong to the instance; tests set them in its options.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/http/timeouts.hpp"
#include "core/time/clock.hpp"

namespace vorn::gateway {

namespace asio = boost::asio;

// The deadlines of one upstream attempt. A streamed attempt must see its answer's head soon; a
// plain one may wait long for a slow whole answer, but not without end (a body that trickles in
// a byte at a time is never silent for long); no body may stay silent for long.
struct UpstreamLimits {
    std::chrono::milliseconds connect{15'000};       // name resolution, TCP connect, TLS handshake
    std::chrono::milliseconds stream_head{90'000};   // a streamed attempt: request sent -> head
    std::chrono::milliseconds plain_head{600'000};   // a plain attempt: request sent -> head
    std::chrono::milliseconds plain_whole{600'000};  // a plain attempt: send -> the whole answer read
    std::chrono::milliseconds body_silence{90'000};  // longest silence between body bytes

    // The client's time-outs of an attempt (`stream`: the request asks for an event stream).
    [[nodiscard]] core::http::Timeouts for_attempt(bool stream) const {
        core::http::Timeouts t;
        t.connect = connect;
        t.head = stream ? stream_head : plain_head;
        t.idle = body_silence;
        t.total = stream ? std::chrono::milliseconds{0} : plain_whole;
        return t;
    }
};

// Time as the proxy paths see it: the clock that cooldowns, breaker records and HTTP dates are
// read against, how a wait between passes is performed, and the limits of an upstream attempt.
struct ProxyTiming {
    const core::time::Clock* clock = &core::time::system_clock();
    // Performs a wait between passes; empty: an asynchronous timer. Tests advance a manual clock.
    std::function<asio::awaitable<void>(std::chrono::nanoseconds)> sleep;
    // Tests shorten them.
    UpstreamLimits upstream{};
    // How often a waiting answer writes its keep-alive text.
    std::chrono::milliseconds keepalive_interval{15'000};

    [[nodiscard]] core::time::Instant steady_now() const { return clock->steady_now(); }
    [[nodiscard]] core::time::TimePoint now() const { return clock->now(); }
};

// Where the vendors' Anthropic bases are looked up; empty: the vendor catalog. Tests point it
// at a local upstream.
using VendorAnthropicBase = std::function<std::optional<std::string>(std::string_view provider)>;

// What the proxy paths of an instance are given: their timing and the vendor lookup.
struct ProxyPathOptions {
    ProxyTiming timing;
    VendorAnthropicBase vendor_anthropic_base;
    // False: the servers get no proxy paths and those routes answer 503 (tests of the router).
    bool install = true;
};

// Performs the wait that `wait_or_give_up` decided on.
asio::awaitable<void> wait_between_passes(const ProxyTiming& timing, std::chrono::nanoseconds wait);

// Whole milliseconds from `start` to the timing's present.
std::uint64_t millis_since(const ProxyTiming& timing, core::time::Instant start);
// The same on the real clock.
std::uint64_t millis_since(core::time::Instant start);

}  // namespace vorn::gateway
