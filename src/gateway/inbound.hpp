#pragma once
// What the inbound handlers take from an accepted request before handing it to a proxy path:
// the client-key identity (its request counted on the client key) and the stream flag.

#include <optional>
#include <string_view>
#include <vector>

#include "core/http/headers.hpp"
#include "gateway/access.hpp"
#include "gateway/state.hpp"

namespace vorn::gateway {

// The identity of a request presenting an enabled client key, with a new request id; logs
// "inbound client key matched" and counts the request on the key and on its entry for this
// label and address (the client keys then need saving). None for any other request.
std::optional<ClientIdentity> match_client_key(const GatewayState& state, const core::http::Headers& headers,
                                               const std::vector<std::string>& client_keys, const PeerInfo& peer);

// True when the body is a JSON object whose `stream` member is the boolean true.
bool request_wants_stream(std::string_view body);

}  // namespace vorn::gateway
