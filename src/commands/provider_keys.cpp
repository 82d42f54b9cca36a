#include "commands/provider_keys.hpp"

#include "core/text/text.hpp"
#include "routing/settings/base_url.hpp"

namespace vorn::commands {

core::Result<std::string> form_key(const AppRuntime& rt, const routing::ListModelsInput& input,
                                   std::string_view destination) {
    std::string typed(core::text::trim(input.api_key));
    if (!is_masked_key(typed)) return typed;
    if (input.provider_id) {
        auto stored = rt.config->with_read([&](const AppConfig& cfg) -> std::optional<std::string> {
            for (const auto& p : cfg.providers)
                if (p.id == *input.provider_id) {
                    // The stored key goes only where it was stored for.
                    if (!routing::settings::same_upstream_address(p.base_url, destination)) return std::nullopt;
                    return std::string(core::text::trim(p.api_key));
                }
            return std::nullopt;
        });
        if (stored) return *stored;
    }
    return core::fail(std::string(masked_key_refusal));
}

}  // namespace vorn::commands
