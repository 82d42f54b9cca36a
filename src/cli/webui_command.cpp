// `webui on|off|status`: the stored web-interface switch and port. Nothing is started or
// stopped here: the desktop program starts its web interface by the switch, and
// `serve --webui` starts one for a single run.

#include <string>
#include <type_traits>
#include <variant>

#include "cli/commands.hpp"
#include "cli/console.hpp"
#include "commands/runtime.hpp"
#include "takeover/hooks.hpp"
#include "core/runtime.hpp"
#include "gateway/server/lan_addresses.hpp"

namespace vorn::cli {

namespace {

// Sets the switch (and the port when given), then saves; the lines follow a save that worked.
core::Status switch_web_ui(commands::AppRuntime& app, const CommandContext& context, bool enabled,
                           std::optional<std::uint16_t> port) {
    auto saved = context.runtime.block_on(commands::update_settings(app, [&](routing::AppConfig& cfg) {
        cfg.webui_enabled = enabled;
        if (port) cfg.webui_port = *port;
    }));
    if (!saved) return core::fail(std::move(saved.error()));
    return core::ok();
}

void print_status(const routing::AppConfig& cfg) {
    const std::string port = std::to_string(cfg.webui_port);
    print_line(std::string("webui_enabled=") + (cfg.webui_enabled ? "true" : "false"));
    print_line("webui_port=" + port);
    if (!cfg.webui_enabled) return;
    print_line("访问地址（GUI 启动后可用，或 CLI 用 serve --webui）：");
    if (cfg.allow_lan_access) {
        for (const std::string& address : gateway::list_lan_addresses()) print_line("  http://" + address + ":" + port);
    } else {
        print_line("  局域网访问未开启：WebUI 只绑回环，仅本机可访问");
    }
    print_line("  http://127.0.0.1:" + port);
}

}  // namespace

core::Status run_webui(const command::Webui& options, const CommandContext& context) {
    commands::RuntimeOptions runtime_options;
    runtime_options.hooks = takeover::runtime_hooks();
    auto made = commands::init_app_runtime_at(context.runtime, context.paths, std::move(runtime_options));
    if (!made) return core::fail(std::move(made.error()));
    commands::AppRuntime app = std::move(*made);

    core::Status outcome = std::visit(
        [&](const auto& action) -> core::Status {
            using A = std::decay_t<decltype(action)>;
            if constexpr (std::is_same_v<A, webui_action::On>) {
                if (auto saved = switch_web_ui(app, context, true, action.port); !saved) return saved;
                print_line("WebUI 已启用（webui_enabled=true），端口 " + std::to_string(app.config_copy().webui_port));
                print_line("GUI 下次启动将自动监听；CLI 可用 serve --webui 临时启动（不改此配置）");
            } else if constexpr (std::is_same_v<A, webui_action::Off>) {
                if (auto saved = switch_web_ui(app, context, false, std::nullopt); !saved) return saved;
                print_line("WebUI 已关闭（webui_enabled=false）");
            } else {
                print_status(app.config_copy());
            }
            return core::ok();
        },
        options.action);
    commands::shutdown_app_runtime(app);
    return outcome;
}

}  // namespace vorn::cli
