#include "commands/access_views.hpp"

#include <algorithm>

#include "gateway/server/lan_addresses.hpp"
#include "routing/records/provider.hpp"
#include "routing/settings/address.hpp"

namespace vorn::commands {

namespace {

std::string http(std::string_view host, std::uint16_t port) {
    return "http://" + std::string(host) + ":" + std::to_string(port);
}

}  // namespace

WebUiSettingsView webui_settings_view(const routing::AppConfig& cfg, const std::vector<std::string>& lan_addresses) {
    WebUiSettingsView view;
    view.enabled = cfg.webui_enabled;
    view.port = cfg.webui_port;
    if (!cfg.webui_enabled) return view;
    view.lan_addresses.push_back(http("127.0.0.1", cfg.webui_port));
    if (cfg.allow_lan_access)
        for (const auto& address : lan_addresses) view.lan_addresses.push_back(http(address, cfg.webui_port));
    return view;
}

LanShareInfo lan_share_info(const routing::AppConfig& cfg, const std::vector<std::string>& lan_addresses) {
    LanShareInfo info;
    info.enabled = cfg.allow_lan_access;
    info.port = cfg.port;
    info.api_key = cfg.gateway_client_api_key;
    if (cfg.active_provider_id) {
        for (const auto& p : cfg.providers)
            if (p.id == *cfg.active_provider_id) {
                info.model_id = routing::public_model_id(p);
                break;
            }
    }
    if (!cfg.allow_lan_access) return info;
    info.hosts = lan_addresses;
    std::vector<std::string> lines;
    for (const auto& host : info.hosts) {
        info.openai_bases.push_back(http(host, cfg.port) + "/v1");
        info.anthropic_bases.push_back(http(host, cfg.port));
        lines.push_back("OpenAI Base: " + info.openai_bases.back());
        lines.push_back("Anthropic Base: " + info.anthropic_bases.back());
    }
    if (info.hosts.empty()) return info;
    lines.push_back("API Key: " + cfg.gateway_client_api_key);
    lines.push_back("Model: " + info.model_id);
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i) info.copy_text += '\n';
        info.copy_text += lines[i];
    }
    return info;
}

LocalAccessInfo local_access_info(const routing::AppConfig& cfg, const std::vector<std::string>& lan_addresses) {
    LocalAccessInfo info;
    info.host = routing::settings::listen_host(cfg);
    info.port = cfg.port;
    info.lan_host = routing::settings::is_loopback_host(info.host)
                        ? "127.0.0.1"
                        : gateway::preferred_lan_address(lan_addresses).value_or("127.0.0.1");
    info.models_url = http(info.lan_host, cfg.port) + "/v1/models";
    const std::string base = http(info.lan_host, cfg.port) + "/v1";
    const std::string orvel(routing::default_public_model_id);
    info.entries.push_back({orvel, base, orvel});
    for (const auto& p : cfg.providers) {
        if (!p.enabled) continue;
        std::string id = routing::public_model_id(p);
        const bool listed = std::any_of(info.entries.begin(), info.entries.end(),
                                        [&](const LocalAccessEntry& e) { return e.model_id == id; });
        if (!listed) info.entries.push_back({p.name, base, std::move(id)});
    }
    return info;
}

}  // namespace vorn::commands
