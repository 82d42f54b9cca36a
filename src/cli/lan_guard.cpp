#include "cli/lan_guard.hpp"

#include "routing/settings/address.hpp"

namespace vorn::cli {

LanGuard apply_serve_overrides(routing::AppConfig& cfg, const command::Serve& options) {
    if (options.host) cfg.host = *options.host;
    // Port 0 binds any free port for this run: the stored port stays.
    if (options.port && *options.port != 0) cfg.port = *options.port;
    if (options.lan) cfg.allow_lan_access = true;

    LanGuard guard;
    guard.bind_host = routing::settings::listen_host(cfg);
    guard.exposed = !routing::settings::is_loopback_host(guard.bind_host);
    if (guard.exposed) {
        guard.generated = routing::settings::strengthen_gateway_key(cfg);
    }
    return guard;
}

std::vector<std::string> lan_notice_lines(const LanGuard& guard) {
    if (!guard.exposed) return {};
    if (guard.generated) {
        return {"info: 局域网/服务器模式已启用（bind=" + guard.bind_host +
                    "）；已自动生成强客户端密钥并写入配置，请妥善保管并分发给内网员工：",
                "      gateway_client_api_key = " + *guard.generated,
                "      内网客户端必须携带 Authorization: Bearer <该密钥> 或 x-api-key"};
    }
    return {"info: LAN/server 模式已启用（bind=" + guard.bind_host +
            "）；局域网客户端必须带 Authorization: Bearer <gateway_client_api_key> 或 x-api-key"};
}

}  // namespace vorn::cli
