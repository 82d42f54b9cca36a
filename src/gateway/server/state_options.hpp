#pragma once
// How a gateway instance is built (see `GatewayState::create`).

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/http/server_limits.hpp"
#include "gateway/server/proxy_options.hpp"
#include "gateway/server/state_fwd.hpp"
#include "routing/records/settings.hpp"

namespace vorn::gateway {

struct GatewayOptions {
    std::optional<std::filesystem::path> config_dir;   // stores are loaded from and saved here
    std::optional<std::filesystem::path> config_path;  // the settings file, reloaded when it changes
    AppConfig settings;
    // Connections still open after a stop get this long before they are cut.
    std::chrono::milliseconds stop_grace{5000};
    // Extra certificate authorities for upstream connections (tests).
    std::vector<std::string> extra_ca_pem;
    // Deadlines and caps on inbound connections (tests shorten them).
    core::http::ServerLimits server_limits;
    // The proxy paths' timing and vendor lookup (tests put a manual clock or a local upstream here).
    ProxyPathOptions proxy;
};

}  // namespace vorn::gateway
