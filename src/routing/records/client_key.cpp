#include "routing/records/client_key.hpp"

#include "core/text/text.hpp"

namespace vorn::routing {

ClientKeyView client_key_view(const ClientKey& k) {
    return ClientKeyView{k.id,      k.name,    k.key,   core::text::mask_api_key(k.key),
                         k.enabled, k.primary, k.quota, k.usage};
}

std::vector<ClientKeyView> client_key_views(const std::vector<ClientKey>& keys) {
    std::vector<ClientKeyView> out;
    out.reserve(keys.size());
    for (const auto& k : keys) out.push_back(client_key_view(k));
    return out;
}

std::string key_name_taken_message(std::string_view name) {
    std::string out = "密钥名称已存在: ";
    out += name;
    return out;
}

}  // namespace vorn::routing
