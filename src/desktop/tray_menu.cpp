#include "desktop/tray_menu.hpp"

namespace vorn::desktop {

std::optional<std::string> active_provider_name(const routing::AppConfig& config) {
    if (!config.active_provider_id) return std::nullopt;
    for (const auto& provider : config.providers) {
        if (provider.id == *config.active_provider_id) return provider.name;
    }
    return std::nullopt;
}

TrayMenuState tray_menu_state(bool gateway_running, const routing::AppConfig& config,
                              const routing::ClientsEnvReport& clients) {
    return TrayMenuState{.gateway_running = gateway_running,
                         .provider_name = active_provider_name(config),
                         .claude_configured = clients.claude.configured,
                         .codex_configured = clients.codex.configured,
                         .action_error = std::nullopt};
}

std::string takeover_status_text(bool claude, bool codex) {
    if (claude && codex) return "接管：Claude / Codex 已接管";
    if (claude) return "接管：Claude 已接管";
    if (codex) return "接管：Codex 已接管";
    return "接管：未接管";
}

std::vector<TrayMenuEntry> tray_menu_entries(const TrayMenuState& state) {
    bool running = state.gateway_running;
    std::string provider = state.provider_name ? "模型：" + *state.provider_name : std::string("模型：未配置");
    std::vector<TrayMenuEntry> entries{
        {"service_status", running ? "服务：运行中" : "服务：已停止", false},
        {"provider_status", std::move(provider), false},
        {"takeover_status", takeover_status_text(state.claude_configured, state.codex_configured), false},
    };
    if (state.action_error) entries.push_back({"action_error", *state.action_error, false});
    entries.insert(entries.end(), {
        {},
        {"show", "打开主窗口", true},
        {"start", "启动网关", !running},
        {"stop", "停止网关", running},
        {},
        {"install_clients", "开启 Claude/Codex 接管", true},
        {"uninstall_clients", "关闭 Claude/Codex 接管", true},
        {"config_dir", "打开配置目录", true},
        {"refresh", "刷新状态", true},
        {},
        {"quit", "退出", true},
    });
    return entries;
}

std::vector<TrayMenuEntry> placeholder_tray_menu() {
    auto entries = tray_menu_entries(TrayMenuState{});
    // Every action is offered until the first refresh.
    for (auto& entry : entries) {
        if (entry.id == "stop") entry.enabled = true;
    }
    return entries;
}

bool close_to_tray_setting(const core::Guarded<routing::AppConfig>& config) {
    auto copy = config.try_read();
    return !copy || copy->close_to_tray;
}

}  // namespace vorn::desktop
