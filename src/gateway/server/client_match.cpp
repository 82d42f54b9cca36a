/*
 * Identifies the client key a request presents, then gives the hit its request id, logs it with
 * the key masked and counts it through the gateway state. A request that matches no key leaves
 * before any of these steps, so it uses up no sequence number.
 */
#include "gateway/server/client_match.hpp"

#include "core/log/log.hpp"
#include "core/text/text.hpp"
#include "gateway/log_target.hpp"
#include "gateway/server/client_label.hpp"
#include "gateway/server/state.hpp"
#include "gateway/server/state_access.hpp"

namespace vorn::gateway {

std::optional<ClientIdentity> match_client_key(const GatewayState& state, const core::http::Headers& headers,
                                               const std::vector<std::string>& client_keys, const PeerInfo& peer) {
    std::size_t at = 0;
    auto id = identify_client(headers, client_keys, peer, &at);
    if (!id) return std::nullopt;
    id->request_id = new_request_id();
    // The mask made with the enabled keys, when those are the keys matched against.
    const auto enabled = state->stores.client_keys.enabled_keys();
    std::string masked_here;
    std::string_view masked;
    // Compares addresses, not contents: `at` is an index into `client_keys`, so it fits `masks`
    // only when the caller passed this snapshot's own vector.
    if (&enabled->texts == &client_keys) {
        masked = enabled->masks[at];
    } else {
        masked_here = core::text::mask_api_key(id->key);
        masked = masked_here;
    }
    core::log::info(log_target, "inbound client key matched",
                    {{"request_id", id->request_id},
                     {"client_key", masked},
                     {"client_label", id->label},
                     {"client_ip", id->ip}});
    count_client_key_request(state, id->key, id->label, id->ip);
    return id;
}

}  // namespace vorn::gateway
