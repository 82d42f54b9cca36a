#pragma once
// How the gateway and the web interface are reached from this machine and from the local
// network, for the settings pages: computed from a configuration copy and the machine's LAN
// addresses (given, in their list order); nothing is changed.

#include <string>
#include <vector>

#include "commands/records.hpp"
#include "routing/records/settings.hpp"

namespace vorn::commands {

// The web interface's addresses: none while it is off; else the loopback one, then (with LAN
// access) one per LAN address.
WebUiSettingsView webui_settings_view(const routing::AppConfig& cfg, const std::vector<std::string>& lan_addresses);

// What another machine needs: with LAN access, the bases per address and the text to copy
// (two lines per address, then "API Key: …" and "Model: …").
LanShareInfo lan_share_info(const routing::AppConfig& cfg, const std::vector<std::string>& lan_addresses);

// The listen host and the model entries local clients use ("orvel", then each enabled
// provider's new model id).
LocalAccessInfo local_access_info(const routing::AppConfig& cfg, const std::vector<std::string>& lan_addresses);

}  // namespace vorn::commands
