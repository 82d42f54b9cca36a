#pragma once
// Configuration presets: a named snapshot of six routing settings. User presets are the bare
// array of `config-presets.json`; the built-in three are made in memory.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/record/record.hpp"

namespace vorn::routing {

struct PresetSettings {
    std::optional<std::string> active_provider_id;
    bool failover_enabled = false;
    std::optional<std::uint64_t> upstream_retry_budget_ms;
    std::optional<std::uint64_t> upstream_retry_single_ms;
    bool experimental_free_idle_probe_enabled = false;
    bool experimental_free_auto_rotate = false;

    bool operator==(const PresetSettings&) const = default;
};

struct ConfigPreset {
    std::string id;
    std::string name;
    bool builtin = false;
    PresetSettings settings;
    std::string updated_at;  // RFC 3339 text, kept as text

    bool operator==(const ConfigPreset&) const = default;
};

// The document the import reads; `id`, `builtin` and `updatedAt` are read and ignored.
struct PresetImport {
    std::string name;
    PresetSettings settings;
    std::optional<std::string> id;
    std::optional<bool> builtin;
    std::optional<std::string> updated_at;
};

// The time stamp of the built-in presets.
inline constexpr std::string_view builtin_preset_updated_at = "2026-01-01T00:00:00Z";

// A built-in preset: builtin true, the fixed time stamp, retry budget 480000 ms and single
// wait 60000 ms, the given provider (or none) and flags.
ConfigPreset builtin_preset(std::optional<std::string_view> active_provider_id, std::string_view id,
                            std::string_view name, bool failover_enabled, bool experimental_free_idle_probe_enabled,
                            bool experimental_free_auto_rotate);

}  // namespace vorn::routing

namespace vorn::core::record {

template <>
struct Schema<routing::PresetSettings> {
    using T = routing::PresetSettings;
    static constexpr std::string_view name = "PresetSettings";
    static constexpr auto fields =
        std::tuple{field("activeProviderId", &T::active_provider_id).optional(),
                   field("failoverEnabled", &T::failover_enabled),
                   field("upstreamRetryBudgetMs", &T::upstream_retry_budget_ms).optional(),
                   field("upstreamRetrySingleMs", &T::upstream_retry_single_ms).optional(),
                   field("experimentalFreeIdleProbeEnabled", &T::experimental_free_idle_probe_enabled),
                   field("experimentalFreeAutoRotate", &T::experimental_free_auto_rotate)};
};

template <>
struct Schema<routing::ConfigPreset> {
    using T = routing::ConfigPreset;
    static constexpr std::string_view name = "ConfigPreset";
    static constexpr auto fields =
        std::tuple{field("id", &T::id), field("name", &T::name), field("builtin", &T::builtin),
                   field("settings", &T::settings), field("updatedAt", &T::updated_at)};
};

template <>
struct Schema<routing::PresetImport> {
    using T = routing::PresetImport;
    static constexpr std::string_view name = "PresetImport";
    static constexpr auto fields =
        std::tuple{field("name", &T::name), field("settings", &T::settings), field("id", &T::id).optional(),
                   field("builtin", &T::builtin).optional(), field("updatedAt", &T::updated_at).optional()};
};

}  // namespace vorn::core::record
