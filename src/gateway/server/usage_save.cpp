#include "gateway/server/usage_save.hpp"
#include "gateway/server/state.hpp"

#include "gateway/log_target.hpp"

#include <mutex>

#include "core/log/log.hpp"
#include "core/runtime.hpp"
#include "routing/stores/client_key_store.hpp"
#include "routing/stores/key_pool_store.hpp"

namespace vorn::gateway {

void save_dirty_usage(const GatewayState& state) {
    GatewayShared& s = *state;
    if (!s.config_dir) return;
    std::lock_guard save(s.stores.save_lock);
    if (s.stores.key_pools_dirty.exchange(false)) {
        auto pools = key_pools_snapshot(state);
        if (auto st = routing::save_api_key_pools(*s.config_dir, pools); !st) {
            s.stores.key_pools_dirty = true;
            core::log::warn(log_target, "保存 API Key 池用量失败", {{"error", st.error().chain()}});
        }
    }
    if (s.stores.client_keys_dirty.exchange(false)) {
        auto keys = client_keys_snapshot(state);
        if (auto st = routing::save_client_keys(*s.config_dir, keys); !st) {
            s.stores.client_keys_dirty = true;
            core::log::warn(log_target, "保存入站密钥用量失败", {{"error", st.error().chain()}});
        }
    }
}

asio::awaitable<void> flush_usage(GatewayState state) {
    GatewayShared& s = *state;
    if (!s.config_dir || (!s.stores.key_pools_dirty.load() && !s.stores.client_keys_dirty.load())) co_return;
    co_await s.runtime.run_blocking([&state] { save_dirty_usage(state); });
}

}  // namespace vorn::gateway
