#include "routing/records/key_pool.hpp"

#include "core/text/text.hpp"

namespace vorn::routing {

ApiKeyEntryView api_key_entry_view(const ApiKeyEntry& e) {
    std::string masked = core::text::mask_api_key(e.key);
    return ApiKeyEntryView{e.id, masked, masked, e.enabled, e.usage, e.quota};
}

ApiKeyPoolView api_key_pool_view(const ApiKeyPool& p) {
    ApiKeyPoolView v{p.id, p.name, p.provider_id, p.selection, {}};
    v.keys.reserve(p.keys.size());
    for (const auto& e : p.keys) v.keys.push_back(api_key_entry_view(e));
    return v;
}

std::vector<ApiKeyPoolView> api_key_pool_views(const std::vector<ApiKeyPool>& pools) {
    std::vector<ApiKeyPoolView> out;
    out.reserve(pools.size());
    for (const auto& p : pools) out.push_back(api_key_pool_view(p));
    return out;
}

}  // namespace vorn::routing
