#pragma once
// What the messages path reports around each upstream send and attaches to each answer: the
// key reports of the candidate's key-pool entry and the usage accounting of the answer's body
// (key pool and client key), composed from the gateway's shared relays.

#include <optional>
#include <string_view>

#include "core/http/server.hpp"
#include "gateway/access.hpp"
#include "gateway/state.hpp"
#include "routing/records/provider.hpp"

namespace vorn::gateway {

// After every send, whatever its outcome.
void note_key_used(const GatewayState& state, const routing::ProviderConfig& candidate, std::string_view request_id);
// After a transport failure (its display text) or a failed answer ("HTTP <status> <body>").
void note_key_failure(const GatewayState& state, const routing::ProviderConfig& candidate, std::string_view error_text);

// The answer with its body observed for usage, counted on the candidate's key-pool entry and
// on the client key that asked (status and headers unchanged).
core::http::Response account_answer(core::http::Response answer, const GatewayState& state,
                                    const routing::ProviderConfig& candidate,
                                    const std::optional<ClientIdentity>& identity);

}  // namespace vorn::gateway
