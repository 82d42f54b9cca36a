#include "gateway/accounting/usage_tasks.hpp"
#include "gateway/server/state.hpp"

#include "routing/stores/client_key_store.hpp"
#include "routing/stores/key_pool_store.hpp"

namespace vorn::gateway {

bool record_key_pool_usage(const GatewayState& state, std::string_view provider_id, std::string_view key,
                           std::uint64_t tokens) {
    // Kept by this worker until the pools are read; a provider without a pool takes no lock.
    if (!state->stores.key_pools.count_tokens(provider_id, key, tokens)) return false;
    if (!state->stores.key_pools_dirty.load()) state->stores.key_pools_dirty.store(true);
    return true;
}

bool record_client_key_usage(const GatewayState& state, std::string_view client_key, std::string_view label,
                             std::string_view ip, std::uint64_t tokens) {
    // Tokens change no key's text nor whether it is enabled; the clock is read before the lock.
    const auto now = routing::utc_now();
    if (!state->stores.client_keys.count_tokens(client_key, label, ip, tokens, now)) return false;
    if (!state->stores.client_keys_dirty.load()) state->stores.client_keys_dirty.store(true);
    return true;
}

}  // namespace vorn::gateway
