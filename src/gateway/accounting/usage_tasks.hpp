#pragma once
// The recording of token usage: traffic statistics, the key-pool entry that served an answer and
// the client key that asked for it. The code that learns the usage records it there and then,
// on its own worker (no task, no hand-over to another thread); each record takes one store lock
// for one short update.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "gateway/server/state_fwd.hpp"

namespace vorn::gateway {

// Adds `tokens` to the pool key of `provider_id` (the key matched after trimming); sets
// `key_pools_dirty` when the key was found. True when it was.
bool record_key_pool_usage(const GatewayState& state, std::string_view provider_id, std::string_view key,
                           std::uint64_t tokens);
// Adds `tokens` to the client key (matched after trimming) and its (label, ip) entry; sets
// `client_keys_dirty` when the key was found. True when it was.
bool record_client_key_usage(const GatewayState& state, std::string_view client_key, std::string_view label,
                             std::string_view ip, std::uint64_t tokens);

}  // namespace vorn::gateway
