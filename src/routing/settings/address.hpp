#pragma once
// Where the gateway listens, the address clients use to reach it, and the ports to try.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "routing/records/settings.hpp"

namespace vorn::routing::settings {

// "0.0.0.0" with LAN access; else `host`, or "127.0.0.1" when `host` is empty.
// A loopback-only host: empty, "::1", "[::1]", "127.0.0.1" or "localhost" (trimmed, any case).
bool is_loopback_host(std::string_view host);

std::string listen_host(const AppConfig& cfg);

// "127.0.0.1" with LAN access or for the host "0.0.0.0"; else `host` as configured.
std::string client_host(const AppConfig& cfg);

// "http://<client host>:<port>", an IPv6 host in brackets, nothing after the port.
std::string client_base_url(const AppConfig& cfg);

// `port`, then (with fallback on) the fallback ports in order, each port once.
std::vector<std::uint16_t> candidate_ports(const AppConfig& cfg);

}  // namespace vorn::routing::settings
