#include "gateway/inbound.hpp"

#include "core/json/parse.hpp"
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
    state->client_keys.update([&](routing::ClientKeysFile& keys) {
        if (routing::record_client_key_request(keys.keys, identity->key, identity->label, identity->ip))
            state->client_keys_dirty.store(true);
    });
    return identity;
}

bool request_wants_stream(std::string_view body) {
    auto parsed = core::json::parse(body);
    if (!parsed) return false;
    const auto* stream = parsed->find("stream");
    return stream && stream->is_bool() && stream->as_bool();
}

}  // namespace vorn::gateway
