#include "gateway/support/relay_support.hpp"
#include "gateway/server/state_options.hpp"

namespace vorn::test {

gw::GatewayState usage_state(core::Runtime& rt) {
    auto state = gw::GatewayState::create(rt, gw::GatewayOptions{});
    routing::ApiKeyPoolsFile pools;
    routing::ApiKeyPool pool;
    pool.id = "pool-1";
    pool.name = "pool";
    pool.provider_id = std::string(pool_provider);
    routing::ApiKeyEntry entry;
    entry.id = "k1";
    entry.key = "  " + std::string(pool_key) + " ";
    pool.keys.push_back(entry);
    pools.pools.push_back(pool);
    state->stores.key_pools.assign(pools);

    routing::ClientKeysFile keys;
    routing::ClientKey key;
    key.id = "c1";
    key.name = "client";
    key.key = std::string(client_key);
    keys.keys.push_back(key);
    state->stores.client_keys.assign(keys);
    return state;
}

std::uint64_t pool_tokens(const gw::GatewayState& state) {
    return state->stores.key_pools.read().pools.at(0).keys.at(0).usage.total_tokens;
}

std::uint64_t pool_requests(const gw::GatewayState& state) {
    return state->stores.key_pools.read().pools.at(0).keys.at(0).usage.request_count;
}

std::optional<std::string> pool_last_error(const gw::GatewayState& state) {
    return state->stores.key_pools.read().pools.at(0).keys.at(0).usage.last_error;
}

std::uint64_t client_tokens(const gw::GatewayState& state) {
    return state->stores.client_keys.read().keys.at(0).usage.total_tokens;
}

}  // namespace vorn::test
