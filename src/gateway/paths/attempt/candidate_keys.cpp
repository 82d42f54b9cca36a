// The pool key of one candidate: its provider's pool copied under the key-pool lock, its key
// chosen under the rotation lock.

#include "gateway/paths/attempt/candidates.hpp"
#include "gateway/server/state.hpp"
#include "routing/stores/key_pool_store.hpp"

namespace vorn::gateway {

std::optional<std::string> choose_pool_key(const GatewayState& state, const routing::ProviderConfig& c) {
    if (!state->stores.key_pools.pooled(c.id)) return std::nullopt;
    auto pool = state->stores.key_pools.with_read([&](const routing::ApiKeyPoolsFile& f) -> std::optional<routing::ApiKeyPool> {
        const routing::ApiKeyPool* p = routing::find_provider_pool(f.pools, c.id);
        if (!p) return std::nullopt;
        return *p;
    });
    if (!pool) return std::nullopt;
    auto entry = state->upstream.pool_rotation.update(
        [&](routing::RotationCounters& counters) { return routing::select_pool_key(*pool, counters); });
    if (!entry) return std::nullopt;
    return entry->key;
}

}  // namespace vorn::gateway
