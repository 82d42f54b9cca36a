#pragma once
// How the settings records are read and written (core/record). Included where they are
// encoded or decoded; code that only uses the records includes "routing/records/settings.hpp".

#include "core/record/record.hpp"
#include "routing/records/overlay_schema.hpp"
#include "routing/records/provider_schema.hpp"
#include "routing/records/workspace_rules_schema.hpp"
#include "routing/records/settings.hpp"

namespace vorn::core::record {

template <>
struct Schema<routing::AppConfig> {
    using T = routing::AppConfig;
    static constexpr std::string_view name = "AppConfig";
    static constexpr auto fields = std::tuple{
        field("host", &T::host),
        field("port", &T::port),
        field("failover_enabled", &T::failover_enabled),
        field("active_provider_id", &T::active_provider_id).optional(),
        field("providers", &T::providers),
        field("autostart", &T::autostart),
        field("autostart_gateway", &T::autostart_gateway).defaulted(),
        field("quit_behavior", &T::quit_behavior).defaulted(),
        field("close_to_tray", &T::close_to_tray).defaulted(),
        field("port_fallback_enabled", &T::port_fallback_enabled).defaulted(),
        field("port_fallback_ports", &T::port_fallback_ports).defaulted(),
        field("gateway_watchdog_enabled", &T::gateway_watchdog_enabled).defaulted(),
        field("allow_lan_access", &T::allow_lan_access).defaulted(),
        field("gateway_client_api_key", &T::gateway_client_api_key).defaulted(),
        field("codex_takeover_enabled", &T::codex_takeover_enabled).defaulted(),
        field("claude_takeover_enabled", &T::claude_takeover_enabled).defaulted(),
        field("auto_takeover_enabled", &T::auto_takeover_enabled).defaulted(),
        field("active_takeover_ids", &T::active_takeover_ids).defaulted(),
        field("experimental_zen_dismissed", &T::experimental_zen_dismissed).defaulted(),
        field("anthropic_access_mode", &T::anthropic_access_mode).defaulted(),
        field("overlay", &T::overlay).defaulted(),
        field("workspace_rules", &T::workspace_rules).defaulted(),
        field("upstream_retry_budget_ms", &T::upstream_retry_budget_ms).optional().skip_none(),
        field("upstream_retry_single_ms", &T::upstream_retry_single_ms).optional().skip_none(),
        field("log_retention_days", &T::log_retention_days).defaulted(),
        field("webui_enabled", &T::webui_enabled).defaulted(),
        field("webui_port", &T::webui_port).defaulted(),
        field("free_models_fetch_and_test", &T::free_models_fetch_and_test).defaulted(),
        field("custom_models_fetch_and_test", &T::custom_models_fetch_and_test).defaulted(),
        field("experimental_free_disclaimer_accepted", &T::experimental_free_disclaimer_accepted).defaulted(),
        field("experimental_free_idle_probe_enabled", &T::experimental_free_idle_probe_enabled).defaulted(),
        field("experimental_free_idle_probe_interval_secs", &T::experimental_free_idle_probe_interval_secs)
            .defaulted(),
        field("experimental_free_auto_rotate", &T::experimental_free_auto_rotate).defaulted()};
};

}  // namespace vorn::core::record
