#include "gateway/accounting/usage_tasks.hpp"
#include "gateway/server/state.hpp"

#include <atomic>
#include <utility>

#include "core/runtime.hpp"
#include "routing/stores/client_key_store.hpp"
#include "routing/stores/key_pool_store.hpp"

namespace vorn::gateway {

namespace {

std::atomic<std::size_t> pending_tasks{0};

// Counts a task from its spawn until its frame is gone (run to its end, or dropped unrun by a
// stopping runtime).
class PendingTask {
public:
    PendingTask() { pending_tasks.fetch_add(1); }
    PendingTask(PendingTask&& o) noexcept : live_(std::exchange(o.live_, false)) {}
    PendingTask(const PendingTask&) = delete;
    PendingTask& operator=(const PendingTask&) = delete;
    PendingTask& operator=(PendingTask&&) = delete;
    ~PendingTask() {
        if (live_) pending_tasks.fetch_sub(1);
    }

private:
    bool live_ = true;
};

asio::awaitable<void> traffic_tokens_task(GatewayState state, std::uint64_t in, std::uint64_t out,
                                          std::optional<std::string> client_label,
                                          std::optional<std::string> channel_label, PendingTask) {
    record_traffic_tokens(state, in, out, client_label, channel_label);
    co_return;
}

asio::awaitable<void> key_pool_task(GatewayState state, std::string provider_id, std::string key,
                                    std::uint64_t tokens, PendingTask) {
    record_key_pool_usage(state, provider_id, key, tokens);
    co_return;
}

asio::awaitable<void> client_key_task(GatewayState state, std::string client_key, std::string label, std::string ip,
                                      std::uint64_t tokens, PendingTask) {
    record_client_key_usage(state, client_key, label, ip, tokens);
    co_return;
}

}  // namespace

bool record_key_pool_usage(const GatewayState& state, std::string_view provider_id, std::string_view key,
                           std::uint64_t tokens) {
    return state->stores.key_pools.update([&](routing::ApiKeyPoolsFile& file) {
        bool found = routing::record_pool_key_tokens(file.pools, provider_id, key, tokens);
        if (found) state->stores.key_pools_dirty.store(true);
        return found;
    });
}

bool record_client_key_usage(const GatewayState& state, std::string_view client_key, std::string_view label,
                             std::string_view ip, std::uint64_t tokens) {
    return state->stores.client_keys.update([&](routing::ClientKeysFile& file) {
        bool found = routing::record_client_key_tokens(file.keys, client_key, label, ip, tokens);
        if (found) state->stores.client_keys_dirty.store(true);
        return found;
    });
}

void spawn_traffic_tokens(GatewayState state, std::uint64_t input_tokens, std::uint64_t output_tokens,
                          std::optional<std::string> client_label, std::optional<std::string> channel_label) {
    if (input_tokens == 0 && output_tokens == 0) return;
    core::Runtime& rt = state->runtime;
    rt.spawn(traffic_tokens_task(std::move(state), input_tokens, output_tokens, std::move(client_label),
                                 std::move(channel_label), PendingTask{}));
}

void spawn_key_pool_usage(GatewayState state, std::string provider_id, std::string key, std::uint64_t tokens) {
    core::Runtime& rt = state->runtime;
    rt.spawn(key_pool_task(std::move(state), std::move(provider_id), std::move(key), tokens, PendingTask{}));
}

void spawn_client_key_usage(GatewayState state, std::string client_key, std::string label, std::string ip,
                            std::uint64_t tokens) {
    core::Runtime& rt = state->runtime;
    rt.spawn(client_key_task(std::move(state), std::move(client_key), std::move(label), std::move(ip), tokens,
                             PendingTask{}));
}

std::size_t usage_tasks_pending() { return pending_tasks.load(); }

}  // namespace vorn::gateway
