#pragma once
// The partial settings updates the pages send: gateway settings (camelCase keys, every field
// optional) and the maintenance settings.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/record/record.hpp"
#include "routing/records/provider_schema.hpp"

namespace vorn::routing {

struct GatewaySettingsInput {
    std::optional<bool> port_fallback_enabled;
    std::optional<bool> gateway_watchdog_enabled;
    std::optional<bool> allow_lan_access;
    std::optional<std::uint16_t> port;
    std::optional<std::vector<std::uint16_t>> port_fallback_ports;
    std::optional<std::string> gateway_client_api_key;
    std::optional<AnthropicAccessMode> anthropic_access_mode;
    std::optional<bool> free_models_fetch_and_test;
    std::optional<bool> custom_models_fetch_and_test;
    std::optional<std::uint64_t> upstream_retry_budget_ms;
    std::optional<std::uint64_t> upstream_retry_single_ms;
    std::optional<bool> experimental_free_disclaimer_accepted;
    std::optional<bool> experimental_free_idle_probe_enabled;
    std::optional<std::uint64_t> experimental_free_idle_probe_interval_secs;
    std::optional<bool> experimental_free_auto_rotate;

    bool operator==(const GatewaySettingsInput&) const = default;
};

struct MaintenanceSettingsInput {
    std::uint32_t log_retention_days = 0;

    bool operator==(const MaintenanceSettingsInput&) const = default;
};

}  // namespace vorn::routing

namespace vorn::core::record {

template <>
struct Schema<routing::GatewaySettingsInput> {
    using T = routing::GatewaySettingsInput;
    static constexpr std::string_view name = "GatewaySettingsInput";
    static constexpr auto fields = std::tuple{
        field("portFallbackEnabled", &T::port_fallback_enabled).optional(),
        field("gatewayWatchdogEnabled", &T::gateway_watchdog_enabled).optional(),
        field("allowLanAccess", &T::allow_lan_access).optional(),
        field("port", &T::port).optional(),
        field("portFallbackPorts", &T::port_fallback_ports).optional(),
        field("gatewayClientApiKey", &T::gateway_client_api_key).optional(),
        field("anthropicAccessMode", &T::anthropic_access_mode).optional(),
        field("freeModelsFetchAndTest", &T::free_models_fetch_and_test).optional(),
        field("customModelsFetchAndTest", &T::custom_models_fetch_and_test).optional(),
        field("upstreamRetryBudgetMs", &T::upstream_retry_budget_ms).optional(),
        field("upstreamRetrySingleMs", &T::upstream_retry_single_ms).optional(),
        field("experimentalFreeDisclaimerAccepted", &T::experimental_free_disclaimer_accepted).optional(),
        field("experimentalFreeIdleProbeEnabled", &T::experimental_free_idle_probe_enabled).optional(),
        field("experimentalFreeIdleProbeIntervalSecs", &T::experimental_free_idle_probe_interval_secs).optional(),
        field("experimentalFreeAutoRotate", &T::experimental_free_auto_rotate).optional()};
};

template <>
struct Schema<routing::MaintenanceSettingsInput> {
    using T = routing::MaintenanceSettingsInput;
    static constexpr std::string_view name = "MaintenanceSettingsInput";
    static constexpr auto fields = std::tuple{field("log_retention_days", &T::log_retention_days)};
};

}  // namespace vorn::core::record
