#pragma once
// Health probes of a gateway address: whether a gateway (embedded or background) answers its
// "/health" route, and a bounded wait until one does.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "gateway/server/health_proof.hpp"

namespace vorn::core {
class Runtime;
}
namespace vorn::routing {
struct AppConfig;
}
namespace vorn::core::http {
class Client;
}

namespace vorn::gateway {

namespace asio = boost::asio;

inline constexpr std::chrono::milliseconds probe_connect_limit{250};
inline constexpr std::chrono::milliseconds probe_total_limit{800};
inline constexpr std::chrono::milliseconds probe_pause{500};

// "127.0.0.1" when `host` is "0.0.0.0" or LAN access is on, else `host` unchanged.
std::string probe_host(const routing::AppConfig& settings);

// "http://<host>:<port>/health" (an IPv6 host in brackets).
std::string health_url(std::string_view host, std::uint16_t port);

// One GET of the health route within 250 ms to connect and 800 ms in all: true for a status
// from 200 to 299; false for any other status, a transport error or a time-out. The body is
// not read.
asio::awaitable<bool> health_check(core::http::Client& client, std::string host, std::uint16_t port);

// Up to `attempts` health checks with `pause` after each failed one (the last included): true
// at the first that answers; 0 attempts is false at once.
asio::awaitable<bool> wait_until_healthy(core::http::Client& client, std::string host, std::uint16_t port,
                                         std::uint32_t attempts, std::chrono::milliseconds pause = probe_pause);

// One health check as above that also asks for the proof (gateway/server/health_proof.hpp):
// true only for a 2xx answer carrying the proof of `token`.
asio::awaitable<bool> proved_health_check(core::http::Client& client, std::string host, std::uint16_t port,
                                          std::string token);

// One health check of host:port, as a caller injects it (tests stand in for the real one).
using HealthCheck = std::function<asio::awaitable<bool>(std::string host, std::uint16_t port)>;

}  // namespace vorn::gateway
