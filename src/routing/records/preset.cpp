#include "routing/records/preset.hpp"

namespace vorn::routing {

ConfigPreset builtin_preset(std::optional<std::string_view> active_provider_id, std::string_view id,
                            std::string_view name, bool failover_enabled, bool experimental_free_idle_probe_enabled,
                            bool experimental_free_auto_rotate) {
    ConfigPreset p;
    p.id = std::string(id);
    p.name = std::string(name);
    p.builtin = true;
    p.updated_at = std::string(builtin_preset_updated_at);
    if (active_provider_id) p.settings.active_provider_id = std::string(*active_provider_id);
    p.settings.failover_enabled = failover_enabled;
    p.settings.upstream_retry_budget_ms = 480000;
    p.settings.upstream_retry_single_ms = 60000;
    p.settings.experimental_free_idle_probe_enabled = experimental_free_idle_probe_enabled;
    p.settings.experimental_free_auto_rotate = experimental_free_auto_rotate;
    return p;
}

}  // namespace vorn::routing
