#include "gateway/server/key_report.hpp"
#include "gateway/server/state.hpp"

#include "gateway/log_target.hpp"

#include "core/log/log.hpp"
#include "core/text/text.hpp"
#include "routing/stores/key_pool_store.hpp"

namespace vorn::gateway {

std::optional<KeyIdentity> upstream_key_identity(const routing::ProviderConfig& candidate) {
    std::string_view key = core::text::trim(candidate.api_key);
    if (key.empty()) return std::nullopt;
    return KeyIdentity{candidate.id, std::string(key)};
}

void report_key_used(const GatewayState& state, const routing::ProviderConfig& candidate,
                     std::string_view request_id) {
    // The identity `upstream_key_identity` gives, read in place.
    const std::string_view key = core::text::trim(candidate.api_key);
    if (key.empty()) return;
    const std::string& provider_id = candidate.id;
    core::log::info(log_target, "upstream key selected",
                    {{"request_id", request_id.empty() ? std::string_view("-") : request_id},
                     {"provider_id", provider_id},
                     {"model", candidate.model_name},
                     {"upstream_key", core::text::mask_api_key(key)}});
    // Only a provider with a key pool has a count to keep: the others are told apart without a
    // lock, and the count itself is kept by this worker until the pools are read.
    if (state->stores.key_pools.count_request(provider_id, key) && !state->stores.key_pools_dirty.load())
        state->stores.key_pools_dirty.store(true);
}

void report_key_failure(const GatewayState& state, const KeyIdentity& key, std::string_view error) {
    // The error is shown on the pages: a key the upstream echoed appears only masked.
    const std::string shown = core::text::mask_key_in(std::string(error), key.key);
    state->stores.key_pools.update([&](routing::ApiKeyPoolsFile& file) {
        if (routing::record_pool_key_error(file.pools, key.provider_id, key.key, shown))
            state->stores.key_pools_dirty.store(true);
    });
}

void report_key_failure(const GatewayState& state, const routing::ProviderConfig& candidate, std::string_view error) {
    if (auto identity = upstream_key_identity(candidate)) report_key_failure(state, *identity, error);
}

}  // namespace vorn::gateway
