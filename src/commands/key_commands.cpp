#include "commands/key_commands.hpp"

#include <algorithm>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "commands/gateway_ops.hpp"
#include "commands/provider_keys.hpp"
#include "commands/registry.hpp"
#include "core/crypto/crypto.hpp"
#include "core/runtime.hpp"
#include "core/text/text.hpp"
#include "gateway/server/state.hpp"
#include "routing/records/client_key_schema.hpp"
#include "routing/records/command_inputs.hpp"
#include "routing/records/key_pool.hpp"
#include "routing/settings/base_url.hpp"
#include "routing/stores/client_key_store.hpp"
#include "routing/stores/key_pool_store.hpp"

namespace vorn::commands {

namespace {

namespace text = core::text;
using routing::ClientKey;
using routing::ClientKeyView;

std::string not_found_text(std::string_view id) { return "未找到入站密钥: " + std::string(id); }
std::string taken_text(const std::string& masked) { return "密钥已存在: " + masked; }

void apply_limit(std::optional<std::uint64_t>& stored, const routing::LimitInput& in) {
    if (in.given) stored = in.value;
}

// Runs `fn(keys)` on a copy of the client key list under its lock on the blocking pool; when
// it answers a value the changed list is written and handed to the gateway first.
template <class T, class F>
asio::awaitable<core::Result<T>> edit_client_keys(AppRuntime& rt, F fn) {
    co_return co_await rt.runtime().run_blocking([&]() -> core::Result<T> {
        std::lock_guard lock(rt.shared->list_locks.client_keys);
        routing::ClientKeysFile file = gateway::client_keys_snapshot(rt.gateway);
        core::Result<T> out = fn(file.keys);
        if (!out) return out;
        if (auto written = gateway::write_client_keys(rt.gateway, std::move(file)); !written)
            return core::fail(written.error().message);
        return out;
    });
}

ClientKey* find_key(std::vector<ClientKey>& keys, std::string_view id) {
    for (auto& k : keys)
        if (k.id == id) return &k;
    return nullptr;
}

asio::awaitable<core::Result<std::vector<ClientKeyView>>> list_client_keys(CommandCall call) {
    co_return routing::client_key_views(gateway::client_keys_snapshot(call.runtime.gateway).keys);
}

asio::awaitable<core::Result<ClientKeyView>> create_client_key(CommandCall call, routing::CreateClientKeyInput in) {
    AppRuntime& rt = call.runtime;
    const std::string name(text::trim(in.name));
    if (name.empty()) co_return core::fail("密钥名称不能为空");
    co_return co_await edit_client_keys<ClientKeyView>(rt, [&](std::vector<ClientKey>& keys) -> core::Result<ClientKeyView> {
        for (const auto& k : keys)
            if (text::trim(k.name) == name) return core::fail(routing::key_name_taken_message(name));
        const bool primary = in.primary.value_or(false);
        if (primary && std::any_of(keys.begin(), keys.end(), [](const ClientKey& k) { return k.primary; }))
            return core::fail("已存在主密钥");
        std::string value = in.key ? std::string(text::trim(*in.key)) : std::string();
        // Masked text is what a page was shown of another key, never a key of its own.
        if (routing::is_masked_key_text(value)) return core::fail(std::string(masked_key_refusal));
        if (value.empty()) value = generate_client_key_value();
        if (auto taken = find_duplicate_client_key(keys, value, rt, true)) return core::fail(taken_text(*taken));
        ClientKey k;
        k.name = name;
        k.key = value;
        k.enabled = true;
        k.primary = primary;
        if (in.quota) {
            apply_limit(k.quota.request_limit, in.quota->request_limit);
            apply_limit(k.quota.token_limit, in.quota->token_limit);
        }
        return routing::client_key_view(routing::upsert_client_key(keys, std::move(k)));
    });
}

asio::awaitable<core::Result<ClientKeyView>> update_client_key(CommandCall call, routing::UpdateClientKeyInput in) {
    AppRuntime& rt = call.runtime;
    std::optional<std::string> new_primary_value;
    auto view = co_await edit_client_keys<ClientKeyView>(rt, [&](std::vector<ClientKey>& keys) -> core::Result<ClientKeyView> {
        ClientKey* k = find_key(keys, in.id);
        if (!k) return core::fail(not_found_text(in.id));
        if (in.enabled && !*in.enabled && k->primary) return core::fail("主密钥不可停用");
        ClientKey changed = *k;
        if (in.name) {
            const std::string name(text::trim(*in.name));
            if (name.empty()) return core::fail("密钥名称不能为空");
            for (const auto& other : keys)
                if (&other != k && text::trim(other.name) == name) return core::fail(routing::key_name_taken_message(name));
            changed.name = name;
        }
        // The masked key a page was shown stands for the stored one.
        if (in.key && routing::is_masked_key_text(*in.key)) in.key.reset();
        if (in.key) {
            const std::string value(text::trim(*in.key));
            if (value.empty()) return core::fail("密钥不能为空");
            std::vector<ClientKey> others;
            for (const auto& other : keys)
                if (&other != k) others.push_back(other);
            // A key keeps its own value: the primary key's value is also the gateway key.
            const bool own_value = value == text::trim(k->key);
            if (auto taken = find_duplicate_client_key(others, value, rt, !own_value))
                return core::fail(taken_text(*taken));
            if (k->primary && value != k->key) new_primary_value = value;
            changed.key = value;
        }
        if (in.quota) {
            apply_limit(changed.quota.request_limit, in.quota->request_limit);
            apply_limit(changed.quota.token_limit, in.quota->token_limit);
        }
        if (in.enabled) changed.enabled = *in.enabled;
        *k = changed;
        return routing::client_key_view(changed);
    });
    if (!view) co_return view;
    if (new_primary_value) {
        auto saved = co_await update_settings(rt, [&](AppConfig& c) { c.gateway_client_api_key = *new_primary_value; });
        if (!saved) co_return core::fail(saved.error().message);
    }
    co_return view;
}

asio::awaitable<core::Status> delete_client_key(CommandCall call, routing::DeleteClientKeyInput in) {
    AppRuntime& rt = call.runtime;
    auto done = co_await edit_client_keys<bool>(rt, [&](std::vector<ClientKey>& keys) -> core::Result<bool> {
        ClientKey* k = find_key(keys, in.id);
        if (!k) return core::fail(not_found_text(in.id));
        if (k->primary) return core::fail("主密钥不可删除");
        std::erase_if(keys, [&](const ClientKey& c) { return c.id == in.id; });
        return true;
    });
    if (!done) co_return core::fail(done.error().message);
    co_return core::ok();
}

asio::awaitable<core::Result<ClientKeyView>> reset_client_key_usage(CommandCall call,
                                                                    routing::ResetClientKeyUsageInput in) {
    AppRuntime& rt = call.runtime;
    co_return co_await edit_client_keys<ClientKeyView>(rt, [&](std::vector<ClientKey>& keys) -> core::Result<ClientKeyView> {
        ClientKey* k = find_key(keys, in.id);
        if (!k) return core::fail(not_found_text(in.id));
        k->usage = routing::ClientKeyUsage{};
        return routing::client_key_view(*k);
    });
}

// ---- key pools ----

std::string pool_not_found_text(std::string_view id) { return "未找到 API Key 池: " + std::string(id); }

template <class T, class F>
asio::awaitable<core::Result<T>> edit_key_pools(AppRuntime& rt, F fn) {
    co_return co_await rt.runtime().run_blocking([&]() -> core::Result<T> {
        std::lock_guard lock(rt.shared->list_locks.key_pools);
        routing::ApiKeyPoolsFile file = gateway::key_pools_snapshot(rt.gateway);
        core::Result<T> out = fn(file.pools);
        if (!out) return out;
        if (auto written = gateway::write_key_pools(rt.gateway, std::move(file)); !written)
            return core::fail(written.error().message);
        return out;
    });
}

asio::awaitable<core::Status> set_failover(CommandCall call, bool enabled) {
    AppRuntime& rt = call.runtime;
    auto saved = co_await update_settings(rt, [&](AppConfig& c) { c.failover_enabled = enabled; });
    if (!saved) co_return core::fail(saved.error().message);
    co_return core::ok();
}

asio::awaitable<core::Status> reset_key_usage(CommandCall call, routing::ResetKeyUsageInput in) {
    auto done = co_await edit_key_pools<bool>(call.runtime, [&](std::vector<routing::ApiKeyPool>& pools) -> core::Result<bool> {
        for (auto& p : pools) {
            if (p.id != in.pool_id) continue;
            routing::reset_pool_key_usage(p, in.key_id);
            return true;
        }
        return core::fail(pool_not_found_text(in.pool_id));
    });
    if (!done) co_return core::fail(done.error().message);
    co_return core::ok();
}

asio::awaitable<core::Status> delete_api_key_pool(CommandCall call, routing::DeleteApiKeyPoolInput in) {
    auto done = co_await edit_key_pools<bool>(call.runtime, [&](std::vector<routing::ApiKeyPool>& pools) -> core::Result<bool> {
        if (std::erase_if(pools, [&](const routing::ApiKeyPool& p) { return p.id == in.pool_id; }) == 0)
            return core::fail(pool_not_found_text(in.pool_id));
        return true;
    });
    if (!done) co_return core::fail(done.error().message);
    co_return core::ok();
}

// Whether the stored keys of `pool` may go with it: a pool bound to another provider keeps
// them only when that provider is on the same address as the one they were stored for.
bool stored_pool_keys_follow(const AppRuntime& rt, const routing::ApiKeyPool& pool,
                             const std::vector<routing::ApiKeyPool>& pools) {
    const std::string_view id = core::text::trim(pool.id);
    const std::string_view provider = core::text::trim(pool.provider_id);
    auto stored = std::find_if(pools.begin(), pools.end(), [&](const routing::ApiKeyPool& p) { return p.id == id; });
    if (stored == pools.end() || core::text::trim(stored->provider_id) == provider) return true;
    return rt.config->with_read([&](const AppConfig& cfg) {
        const routing::ProviderConfig* from = nullptr;
        const routing::ProviderConfig* to = nullptr;
        for (const auto& p : cfg.providers) {
            if (p.id == stored->provider_id) from = &p;
            if (p.id == provider) to = &p;
        }
        return from && to && routing::settings::same_upstream_address(from->base_url, to->base_url);
    });
}

// The stored pool, its keys masked (pool keys reach pages only masked).
asio::awaitable<core::Result<routing::ApiKeyPoolView>> save_api_key_pool(CommandCall call,
                                                                        routing::SaveApiKeyPoolInput in) {
    AppRuntime& rt = call.runtime;
    co_return co_await edit_key_pools<routing::ApiKeyPoolView>(
        rt, [&](std::vector<routing::ApiKeyPool>& pools) -> core::Result<routing::ApiKeyPoolView> {
            const bool follow = stored_pool_keys_follow(rt, in.pool, pools);
            if (auto valid = routing::validate_api_key_pool(in.pool, pools, follow); !valid)
                return core::fail(valid.error());
            return routing::api_key_pool_view(routing::upsert_api_key_pool(pools, in.pool));
        });
}

asio::awaitable<core::Result<std::vector<routing::ApiKeyPoolView>>> list_api_key_pools(CommandCall call) {
    co_return routing::api_key_pool_views(gateway::key_pools_snapshot(call.runtime.gateway).pools);
}

}  // namespace

std::string generate_client_key_value() {
    std::string id = core::crypto::uuid_v4();
    std::erase(id, '-');
    return "sk-vorn-" + id;
}

void register_client_key_commands(CommandRegistry& registry) {
    registry.add("list_client_keys", &list_client_keys).web().desktop("allow-key-pool-commands");
    registry.add("create_client_key", &create_client_key, arg<routing::CreateClientKeyInput>("input")).web({web::input<routing::CreateClientKeyInput>()}).desktop("allow-key-pool-commands");
    registry.add("update_client_key", &update_client_key, arg<routing::UpdateClientKeyInput>("input")).web({web::input<routing::UpdateClientKeyInput>()}).desktop("allow-key-pool-commands");
    registry.add("delete_client_key", &delete_client_key, arg<routing::DeleteClientKeyInput>("input")).web({web::input<routing::DeleteClientKeyInput>()}).desktop("allow-key-pool-commands");
    registry.add("reset_client_key_usage", &reset_client_key_usage, arg<routing::ResetClientKeyUsageInput>("input")).web({web::input<routing::ResetClientKeyUsageInput>()}).desktop("allow-key-pool-commands");
}

void register_key_pool_commands(CommandRegistry& registry) {
    registry.add("set_failover", &set_failover, arg<bool>("enabled")).web({web::W(web::Type::Bool, "enabled")}).desktop_own();
    registry.add("reset_key_usage", &reset_key_usage, arg<routing::ResetKeyUsageInput>("input")).web({web::input<routing::ResetKeyUsageInput>()}).desktop("allow-key-pool-commands");
    registry.add("delete_api_key_pool", &delete_api_key_pool, arg<routing::DeleteApiKeyPoolInput>("input")).web({web::input<routing::DeleteApiKeyPoolInput>()}).desktop("allow-key-pool-commands");
    registry.add("save_api_key_pool", &save_api_key_pool, arg<routing::SaveApiKeyPoolInput>("input")).web({web::input<routing::SaveApiKeyPoolInput>()}).desktop("allow-key-pool-commands");
    registry.add("list_api_key_pools", &list_api_key_pools).web().desktop("allow-key-pool-commands");
}

}  // namespace vorn::commands
