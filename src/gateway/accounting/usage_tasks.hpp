#pragma once
// The short recording tasks of token usage: traffic statistics, the key-pool entry that served
// an answer and the client key that asked for it. The code that learns the usage spawns them
// on the gateway's runtime and moves on; each task takes one store lock for one update.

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

// The spawned forms. Nothing waits for them.
void spawn_traffic_tokens(GatewayState state, std::uint64_t input_tokens, std::uint64_t output_tokens,
                          std::optional<std::string> client_label, std::optional<std::string> channel_label);
void spawn_key_pool_usage(GatewayState state, std::string provider_id, std::string key, std::uint64_t tokens);
void spawn_client_key_usage(GatewayState state, std::string client_key, std::string label, std::string ip,
                            std::uint64_t tokens);

// Recording tasks spawned and not yet ended (a stop waits for 0 before its last save).
std::size_t usage_tasks_pending();

}  // namespace vorn::gateway
