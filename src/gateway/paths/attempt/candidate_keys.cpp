// The pool key of one candidate: chosen under the key-pool lock (the rotation lock taken inside
// it), without a copy of the pool.

#include "gateway/paths/attempt/candidates.hpp"
#include "gateway/server/state.hpp"
#include "routing/stores/key_pool_store.hpp"

namespace vorn::gateway {

std::optional<std::string> choose_pool_key(const GatewayState& state, const routing::ProviderConfig& c) {
    if (!state->stores.key_pools.pooled(c.id)) return std::nullopt;
    // Chosen in place, with every count made before applied (the least-used choice sees them).
    return state->stores.key_pools.with_read([&](const routing::ApiKeyPoolsFile& f) -> std::optional<std::string> {
        const routing::ApiKeyPool* pool = routing::find_provider_pool(f.pools, c.id);
        if (!pool) return std::nullopt;
        auto entry = state->upstream.pool_rotation.update(
            [&](routing::RotationCounters& counters) { return routing::select_pool_key(*pool, counters); });
        if (!entry) return std::nullopt;
        return std::move(entry->key);
    });
}

}  // namespace vorn::gateway
