#pragma once
// The settings page's switches of the desktop program: the configuration as the page shows
// it, the access views, log retention, the window and quit switches, the automatic takeover,
// starting at log-in and the web interface settings.

#include <boost/asio/awaitable.hpp>

#include "commands/records.hpp"
#include "core/result.hpp"
#include "routing/records/command_inputs.hpp"
#include "routing/records/settings_inputs.hpp"

namespace vorn::commands {
class CommandRegistry;
struct CommandCall;
}  // namespace vorn::commands

namespace vorn::app {

namespace asio = boost::asio;


inline constexpr std::uint32_t max_log_retention_days = 90;

// `set_webui_settings`: the running web interface stopped, a new one started on the new port
// (when on) before the configuration is saved; a failed start brings the old one back and
// changes nothing.
asio::awaitable<core::Result<commands::WebUiSettingsView>> set_webui_settings(commands::CommandCall call, routing::WebUiSettingsInput input);

// get_config, get_lan_share_info, get_local_access_info, get_webui_settings,
// get_maintenance_settings, set_maintenance_settings, set_close_to_tray, set_quit_behavior,
// set_autostart_gateway, set_auto_takeover, set_autostart, set_webui_settings.
void register_desktop_settings_commands(commands::CommandRegistry& registry);

}  // namespace vorn::app
