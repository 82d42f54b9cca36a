#include "routing/records/provider.hpp"

#include "core/crypto/crypto.hpp"
#include "core/text/text.hpp"

namespace vorn::routing {

namespace text = core::text;

std::string public_model_id(const ProviderConfig& p) {
    if (p.model_alias) {
        auto alias = text::trim(*p.model_alias);
        if (!alias.empty()) return std::string(alias);
    }
    return std::string(default_public_model_id);
}

bool is_free_channel_id(std::string_view id) {
    return text::ascii_iequals(id, "vorn-free") || text::ascii_iequals(id, "vorn-zen-free");
}

bool is_free_channel(const ProviderConfig& p) {
    return is_free_channel_id(p.id) || text::ascii_iequals(p.provider, "vorn-free");
}

ProviderConfig new_provider_record(std::string name, std::string provider, std::string_view base_url,
                                   std::string api_key, std::string model_name) {
    while (!base_url.empty() && base_url.back() == '/') base_url.remove_suffix(1);
    ProviderConfig p;
    p.id = core::crypto::uuid_v4();
    p.name = std::move(name);
    p.provider = std::move(provider);
    p.base_url = std::string(base_url);
    p.api_key = std::move(api_key);
    p.model_name = std::move(model_name);
    p.protocol = ProviderProtocol::OpenAi;
    p.enabled = true;
    p.status = ProviderStatus::Unknown;
    p.auto_adapt_base_url = true;
    p.tool_text_retry_enabled = false;
    p.tool_text_retry_extra = 0;
    return p;
}

std::optional<ModelListEntry> model_list_entry(std::set<std::string>& listed, const ProviderConfig& p) {
    std::string id = public_model_id(p);
    if (!listed.insert(id).second) return std::nullopt;
    ModelListEntry e;
    e.id = std::move(id);
    e.owned_by = p.provider;
    return e;
}

std::vector<ModelListEntry> enabled_model_entries(const std::vector<ProviderConfig>& providers,
                                                  std::set<std::string>& listed) {
    std::vector<ModelListEntry> out;
    for (const auto& p : providers) {
        if (!p.enabled) continue;
        if (auto e = model_list_entry(listed, p)) out.push_back(std::move(*e));
    }
    return out;
}

}  // namespace vorn::routing
