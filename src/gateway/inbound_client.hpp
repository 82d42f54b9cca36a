#pragma once
// The client-key identity of an inbound request, shared by both inbound handlers: the request
// that presents an enabled client key gets a request id, is logged, and counts one request on
// that key and on its entry for the client's label and address.

#include <optional>
#include <vector>
#include <string>

#include "core/http/headers.hpp"
#include "gateway/access.hpp"
#include "gateway/state.hpp"

namespace vorn::gateway {

// `identify_client`; for an identified request also a new request id, the INFO event
// "inbound client key matched" (the key masked) and the request counted on the client key store
// under its write lock (setting `client_keys_dirty` when the store changed).
std::optional<ClientIdentity> match_client_key(const GatewayState& state, const core::http::Headers& headers,
                                               const std::vector<std::string>& client_keys, const PeerInfo& peer);

// The request id of a request: its identity's, else "-".
std::string request_id_of(const std::optional<ClientIdentity>& identity);

}  // namespace vorn::gateway
