#include "cli/lan_guard.hpp"

#include "core/text/text.hpp"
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
    if (options.host && guard.exposed && routing::settings::is_loopback_host(std::string(core::text::trim(*options.host))))
        guard.loopback_overridden = std::string(core::text::trim(*options.host));
    if (guard.exposed) {
        guard.generated = routing::settings::strengthen_gateway_key(cfg);
    }
    return guard;
}

std::vector<std::string> lan_notice_lines(const LanGuard& guard) {
    if (!guard.exposed) return {};
    std::vector<std::string> lines;
    if (guard.loopback_overridden)
        lines.push_back("info: 局域网访问已开启（配置 allow_lan_access = true），网关监听所有网卡（bind=" + guard.bind_host +
                        "），而不是 --host " + *guard.loopback_overridden +
                        "；要只监听本机，请在 config.toml 中设 allow_lan_access = false（或在设置页关闭局域网访问）后重新启动");
    if (guard.generated) {
        lines.insert(lines.end(), {"info: 局域网/服务器模式已启用（bind=" + guard.bind_host +
                    "）；已自动生成强客户端密钥并写入配置，请妥善保管并分发给内网员工：",
                "      gateway_client_api_key = " + *guard.generated,
                "      内网客户端必须携带 Authorization: Bearer <该密钥> 或 x-api-key"});
        return lines;
    }
    lines.push_back("info: LAN/server 模式已启用（bind=" + guard.bind_host +
                    "）；局域网客户端必须带 Authorization: Bearer <gateway_client_api_key> 或 x-api-key");
    return lines;
}

}  // namespace vorn::cli
