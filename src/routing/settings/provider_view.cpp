#include "routing/settings/provider_view.hpp"

#include "core/text/text.hpp"
#include "routing/settings/free_routes.hpp"

namespace vorn::routing {

ProviderView provider_view(const ProviderConfig& p) {
    ProviderView v;
    v.id = p.id;
    v.name = p.name;
    v.provider = p.provider;
    v.base_url = p.base_url;
    v.api_key_masked = core::text::mask_api_key(p.api_key);
    v.api_key = v.api_key_masked;
    v.model_name = p.model_name;
    v.model_alias = p.model_alias;
    v.public_model_id = public_model_id(p);
    v.protocol = p.protocol;
    v.enabled = p.enabled;
    v.status = p.status;
    v.last_checked_at = p.last_checked_at;
    v.last_error = p.last_error;
    v.auto_adapt_base_url = p.auto_adapt_base_url;
    v.tool_text_retry_enabled = p.tool_text_retry_enabled;
    v.tool_text_retry_extra = p.tool_text_retry_extra;
    v.experimental = is_free_channel(p);
    v.configured = settings::is_configured_provider(p);
    return v;
}

}  // namespace vorn::routing
