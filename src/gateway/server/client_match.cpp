#include "gateway/server/client_match.hpp"
#include "gateway/server/state.hpp"

#include "gateway/log_target.hpp"

#include "core/log/log.hpp"
#include "core/text/text.hpp"
#include "gateway/server/client_label.hpp"
#include "routing/stores/client_key_store.hpp"

namespace vorn::gateway {

std::optional<ClientIdentity> match_client_key(const GatewayState& state, const core::http::Headers& headers,
                                               const std::vector<std::string>& client_keys, const PeerInfo& peer) {
    auto id = identify_client(headers, client_keys, peer);
    if (!id) return std::nullopt;
    id->request_id = new_request_id();
    core::log::info(log_target, "inbound client key matched",
                    {{"request_id", id->request_id},
                     {"client_key", core::text::mask_api_key(id->key)},
                     {"client_label", id->label},
                     {"client_ip", id->ip}});
    GatewayShared& s = *state;
    s.stores.client_keys.update([&](routing::ClientKeysFile& file) {
        if (routing::record_client_key_request(file.keys, id->key, id->label, id->ip)) s.stores.client_keys_dirty = true;
    });
    return id;
}

}  // namespace vorn::gateway
