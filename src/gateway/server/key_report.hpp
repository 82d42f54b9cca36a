#pragma once
// The reports every upstream attempt makes on the pool key it used: counted as used after each
// send, and its last error kept after a failure, so that a pool's counts and error texts
// follow the real traffic.

#include <optional>
#include <string>
#include <string_view>

#include "gateway/server/state_fwd.hpp"
#include "routing/records/provider.hpp"

namespace vorn::gateway {

// The key of an attempt as the pools know it: the candidate's id and its trimmed key.
struct KeyIdentity {
    std::string provider_id;
    std::string key;
    bool operator==(const KeyIdentity&) const = default;
};

// Nothing when the candidate's trimmed key is empty.
std::optional<KeyIdentity> upstream_key_identity(const routing::ProviderConfig& candidate);

// Logs INFO "upstream key selected" (the key masked) and adds 1 to the key's request count in
// its pool (setting `key_pools_dirty` when the key is in a pool). Nothing for a keyless
// candidate. Called after every send, whatever its outcome.
void report_key_used(const GatewayState& state, const routing::ProviderConfig& candidate,
                     std::string_view request_id);

// Keeps the failure text (trimmed, its first 300 characters) as the key's last error.
// Transport errors give their display text, non-2xx answers "HTTP <status> <body>".
void report_key_failure(const GatewayState& state, const routing::ProviderConfig& candidate, std::string_view error);
void report_key_failure(const GatewayState& state, const KeyIdentity& key, std::string_view error);

}  // namespace vorn::gateway
