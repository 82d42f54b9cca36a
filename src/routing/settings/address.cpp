#include "routing/settings/address.hpp"

#include "core/text/text.hpp"
#include "routing/records/list_ops.hpp"

#include <algorithm>

namespace vorn::routing::settings {

bool is_loopback_host(std::string_view host) {
    std::string h = core::text::ascii_lower(core::text::trim(host));
    return h.empty() || h == "::1" || h == "[::1]" || h == "127.0.0.1" || h == "localhost";
}

std::string listen_host(const AppConfig& cfg) {
    if (cfg.allow_lan_access) return "0.0.0.0";
    if (!cfg.host.empty()) return cfg.host;
    return "127.0.0.1";
}

std::string client_host(const AppConfig& cfg) {
    if (cfg.allow_lan_access || cfg.host == "0.0.0.0") return "127.0.0.1";
    return cfg.host;
}

std::string client_base_url(const AppConfig& cfg) {
    return "http://" + url_host_literal(client_host(cfg)) + ":" + std::to_string(cfg.port);
}

std::vector<std::uint16_t> candidate_ports(const AppConfig& cfg) {
    std::vector<std::uint16_t> ports{cfg.port};
    if (!cfg.port_fallback_enabled) return ports;
    for (auto p : cfg.port_fallback_ports)
        if (std::find(ports.begin(), ports.end(), p) == ports.end()) ports.push_back(p);
    return ports;
}

}  // namespace vorn::routing::settings
