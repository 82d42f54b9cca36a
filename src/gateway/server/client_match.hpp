#pragma once
// The client key a request presents, identified and counted: the request is recorded on the
// key (and on its entry for the client's label and address) in the gateway's client-key store,
// whose dirty flag then tells the usage persistence to write it.

#include <optional>
#include <string>
#include <vector>

#include "core/http/headers.hpp"
#include "gateway/server/access.hpp"
#include "gateway/server/state_fwd.hpp"

namespace vorn::gateway {

// identify_client; when it finds a key: a new request id, the INFO event "inbound client key
// matched" (the key masked), the request counted on the key under the store's lock and
// `client_keys_dirty` set when that changed something. Nothing is logged or counted otherwise.
std::optional<ClientIdentity> match_client_key(const GatewayState& state, const core::http::Headers& headers,
                                               const std::vector<std::string>& client_keys, const PeerInfo& peer);

}  // namespace vorn::gateway
