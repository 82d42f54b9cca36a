#pragma once
// The longest body the gateway reads whole: inbound requests, upstream answers read for a
// conversion or a classification, model lists and probes.

#include <cstddef>

namespace vorn::core::http {

inline constexpr std::size_t max_body_bytes = 64u * 1024u * 1024u;

}  // namespace vorn::core::http
