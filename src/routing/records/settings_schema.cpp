#include "routing/records/settings_schema.hpp"

#include "core/text/text.hpp"

namespace vorn::routing {

core::Result<AppConfig> read_app_config(std::string_view toml_text) {
    return core::record::read_toml<AppConfig>(toml_text);
}

std::string write_app_config(const AppConfig& cfg) { return core::record::write_toml(cfg); }

core::json::Value settings_page_value(const AppConfig& cfg) {
    AppConfig shown = cfg;
    for (auto& p : shown.providers) p.api_key = core::text::mask_api_key(p.api_key);
    return core::record::to_value(shown);
}

}  // namespace vorn::routing
