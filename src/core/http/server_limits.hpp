#pragma once
// What clients may hold of one of our servers, apart from the server itself (the gateway's
// options carry these without the whole server interface).

#include <chrono>
#include <cstddef>

namespace vorn::core::http {

inline constexpr std::size_t default_total_body_limit = 256u * 1024u * 1024u;

// What clients may hold of a server. Deadlines are on the client; a deadline that passes closes
// the connection (with a 408 in the route group's shape when the head was read and nothing was
// answered yet). None of them applies while a handler runs or an answer is being written,
// however long it streams.
struct ServerLimits {
    // The whole request head within this of the connection, or of the first byte of a later
    // request on a kept-alive connection.
    std::chrono::milliseconds head_timeout{30000};
    // The longest silence while a body is expected (and the longest wait for room under
    // total_body_limit, after which the answer is 503).
    std::chrono::milliseconds body_timeout{30000};
    // The longest wait for the next request on a kept-alive connection.
    std::chrono::milliseconds idle_timeout{60000};
    // Open connections at once (kept below the open-file limit: see connection_cap). At the
    // limit the listener stops accepting until one ends, and an idle kept-alive connection is
    // closed for a client that is waiting.
    std::size_t connection_limit = 4096;
    // Open connections of one non-loopback peer address; more are closed at once.
    std::size_t peer_connection_limit = 64;
    // Bytes of request bodies being read or held at once, over all connections. A body that
    // does not fit waits for room (up to body_timeout), then gets 503 in the group's shape.
    std::size_t total_body_limit = default_total_body_limit;
};

}  // namespace vorn::core::http
