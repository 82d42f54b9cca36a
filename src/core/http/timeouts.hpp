#pragma once
// The time-outs of one upstream request, per phase (see core/http/client.hpp).

#include <chrono>

namespace vorn::core::http {

// Zero means no limit.
struct Timeouts {
    std::chrono::milliseconds connect{15'000};   // name resolution, TCP connect, TLS handshake
    std::chrono::milliseconds head{600'000};     // request sent -> response head received
    std::chrono::milliseconds idle{300'000};     // longest silence between received body bytes
    std::chrono::milliseconds total{0};          // the whole exchange, body included
};

}  // namespace vorn::core::http
