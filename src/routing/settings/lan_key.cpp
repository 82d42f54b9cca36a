#include "routing/settings/lan_key.hpp"

#include "core/crypto/crypto.hpp"
#include "core/text/text.hpp"

namespace vorn::routing::settings {

std::string generate_client_key() { return "vorn-" + core::crypto::random_hex(32); }

bool is_weak_gateway_key(std::string_view key) {
    std::string_view trimmed = core::text::trim(key);
    return trimmed.empty() || trimmed == default_gateway_client_api_key;
}

std::optional<std::string> strengthen_gateway_key(AppConfig& cfg) {
    if (!is_weak_gateway_key(cfg.gateway_client_api_key)) return std::nullopt;
    cfg.gateway_client_api_key = generate_client_key();
    return cfg.gateway_client_api_key;
}

bool rekey_builtin_primary(std::vector<ClientKey>& keys, std::string_view key) {
    bool changed = false;
    for (ClientKey& k : keys) {
        if (k.primary && core::text::trim(k.key) == default_gateway_client_api_key) {
            k.key = std::string(key);
            changed = true;
        }
    }
    return changed;
}

}  // namespace vorn::routing::settings
