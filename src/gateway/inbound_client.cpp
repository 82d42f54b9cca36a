#include "gateway/inbound_client.hpp"

#include "core/text/text.hpp"
#include "gateway/client_label.hpp"
#include "gateway/pipeline_log.hpp"
#include "routing/stores/client_key_store.hpp"

namespace vorn::gateway {

std::optional<ClientIdentity> match_client_key(const GatewayState& state, const core::http::Headers& headers,
                                               const std::vector<std::string>& client_keys, const PeerInfo& peer) {
    auto identity = identify_client(headers, client_keys, peer);
    if (!identity) return std::nullopt;
    identity->request_id = new_request_id();
    core::log::info(log_target, "inbound client key matched",
                    {{"request_id", identity->request_id},
                     {"client_key", core::text::mask_api_key(identity->key)},
                     {"client_label", identity->label},
                     {"client_ip", identity->ip}});
    state->client_keys.update([&](routing::ClientKeysFile& file) {
        if (routing::record_client_key_request(file.keys, identity->key, identity->label, identity->ip))
            state->client_keys_dirty = true;
    });
    return identity;
}

std::string request_id_of(const std::optional<ClientIdentity>& identity) {
    return identity ? identity->request_id : std::string("-");
}

}  // namespace vorn::gateway
