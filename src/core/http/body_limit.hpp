#pragma once
// The longest body the gateway reads whole: inbound requests, upstream answers read for a
// conversion or a classification, model lists and probes.

#include <cstddef>

namespace vorn::core::http {

inline constexpr std::size_t max_body_bytes = 64u * 1024u * 1024u;

// The room a connection's read buffer is given at its start: a read takes up to this much of
// what has arrived (a buffer left to size itself stays at 512 bytes a read).
inline constexpr std::size_t connection_read_room = 16u * 1024u;

}  // namespace vorn::core::http
