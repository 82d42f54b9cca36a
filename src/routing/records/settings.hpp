#pragma once
// The settings record: everything `config.toml` holds, with its nested records.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/json/value_fwd.hpp"
#include "core/record/declare.hpp"
#include "core/result.hpp"
#include "routing/records/overlay.hpp"
#include "routing/records/provider.hpp"
#include "routing/records/workspace_rules.hpp"

namespace vorn::routing {

inline constexpr std::array<std::uint16_t, 3> default_port_fallback_ports{9878, 18887, 28887};

struct AppConfig {
    std::string host = "127.0.0.1";
    std::uint16_t port = 8787;
    bool failover_enabled = true;
    std::optional<std::string> active_provider_id;
    std::vector<ProviderConfig> providers;
    bool autostart = false;
    bool autostart_gateway = false;
    QuitBehavior quit_behavior = QuitBehavior::StopAll;
    bool close_to_tray = true;
    bool port_fallback_enabled = true;
    std::vector<std::uint16_t> port_fallback_ports{default_port_fallback_ports.begin(),
                                                   default_port_fallback_ports.end()};
    bool gateway_watchdog_enabled = true;
    bool allow_lan_access = false;
    std::string gateway_client_api_key{default_gateway_client_api_key};
    bool codex_takeover_enabled = false;
    bool claude_takeover_enabled = false;
    bool auto_takeover_enabled = false;
    std::vector<std::string> active_takeover_ids;
    bool experimental_zen_dismissed = false;
    AnthropicAccessMode anthropic_access_mode = AnthropicAccessMode::Auto;
    OverlayConfig overlay;
    WorkspaceRules workspace_rules = default_workspace_rules();
    std::optional<std::uint64_t> upstream_retry_budget_ms;
    std::optional<std::uint64_t> upstream_retry_single_ms;
    std::uint32_t log_retention_days = 7;
    bool webui_enabled = false;
    std::uint16_t webui_port = 8788;
    bool free_models_fetch_and_test = true;
    bool custom_models_fetch_and_test = false;
    bool experimental_free_disclaimer_accepted = false;
    bool experimental_free_idle_probe_enabled = false;
    std::uint64_t experimental_free_idle_probe_interval_secs = 1800;
    bool experimental_free_auto_rotate = false;

    // The record built from scratch (the member initialisers above).
    static AppConfig defaults() { return AppConfig{}; }

    bool operator==(const AppConfig&) const = default;
};

// The three below are made with the record's schema (settings_schema.cpp).

// Reads the text of `config.toml` (no normalisation). Errors are the reader's own, with the
// line, column and source line.
core::Result<AppConfig> read_app_config(std::string_view toml_text);

// The TOML text of the record: declaration order, plain keys before the tables, unset
// optional values left out.
std::string write_app_config(const AppConfig& cfg);

// The object sent to the pages: every key in declaration order (`active_provider_id` null
// when unset, the two retry limits left out when unset); each provider's `api_key` is masked.
core::json::Value settings_page_value(const AppConfig& cfg);

}  // namespace vorn::routing

