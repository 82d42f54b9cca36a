#include "routing/stores/key_pool_store.hpp"

#include <limits>

#include "core/text/text.hpp"
#include "core/text/utf8.hpp"
#include "routing/stores/store_file.hpp"
#include "routing/records/key_pool_schema.hpp"

namespace vorn::routing {

namespace {

constexpr std::size_t max_error_chars = 300;

std::string trimmed(std::string_view s) { return std::string(core::text::trim(s)); }

const ApiKeyPool* find_pool_by_id(const std::vector<ApiKeyPool>& pools, std::string_view id) {
    for (const auto& p : pools)
        if (p.id == id) return &p;
    return nullptr;
}

const ApiKeyEntry* find_key_by_id(const ApiKeyPool& pool, std::string_view id) {
    for (const auto& k : pool.keys)
        if (k.id == id) return &k;
    return nullptr;
}

ApiKeyEntry* find_recorded_key(std::vector<ApiKeyPool>& pools, std::string_view provider_id,
                               std::string_view key_text) {
    for (auto& p : pools) {
        if (p.provider_id != provider_id) continue;
        std::string_view wanted = core::text::trim(key_text);
        for (auto& k : p.keys)
            if (core::text::trim(k.key) == wanted) return &k;
        return nullptr;  // other pools of the same provider are not searched
    }
    return nullptr;
}

}  // namespace

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
    return b > std::numeric_limits<std::uint64_t>::max() - a ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

bool is_masked_key_text(std::string_view key) { return key.find("****") != std::string_view::npos; }

ApiKeyPoolsFile load_api_key_pools(const std::filesystem::path& config_dir) {
    return read_store_document<ApiKeyPoolsFile>(config_dir, api_key_pool_store, ApiKeyPoolsFile{});
}

core::Status save_api_key_pools(const std::filesystem::path& config_dir, const ApiKeyPoolsFile& file) {
    return write_store_document<ApiKeyPoolsFile>(config_dir, api_key_pool_store, file.pools);
}

core::Status validate_api_key_pool(const ApiKeyPool& pool, const std::vector<ApiKeyPool>& existing,
                                   bool stored_keys_follow) {
    const std::string name = trimmed(pool.name);
    if (name.empty()) return core::fail("池名称不能为空");
    if (core::text::trim(pool.provider_id).empty()) return core::fail("API Key 池必须绑定一个 provider");
    if (pool.keys.empty()) return core::fail("API Key 池至少需要一个 key");
    for (std::size_t i = 0; i < pool.keys.size(); ++i)
        if (core::text::trim(pool.keys[i].key).empty())
            return core::fail("第 " + std::to_string(i + 1) + " 个 key 不能为空");
    for (const auto& other : existing)
        if (other.id != pool.id && core::text::trim(other.name) == name) return core::fail("池名称已存在: " + name);

    // A masked key stands for the stored key of the same entry; without one it cannot be used.
    const ApiKeyPool* stored = stored_keys_follow ? find_pool_by_id(existing, core::text::trim(pool.id)) : nullptr;
    for (std::size_t i = 0; i < pool.keys.size(); ++i) {
        const auto& k = pool.keys[i];
        if (!is_masked_key_text(k.key)) continue;
        const ApiKeyEntry* known = stored ? find_key_by_id(*stored, core::text::trim(k.id)) : nullptr;
        if (!known)
            return core::fail("第 " + std::to_string(i + 1) + " 个 key 是脱敏显示的文本，请填写完整的 key");
    }
    return core::ok();
}

ApiKeyPool upsert_api_key_pool(std::vector<ApiKeyPool>& pools, ApiKeyPool pool) {
    pool.id = trimmed(pool.id);
    if (pool.id.empty()) pool.id = new_record_id();
    pool.name = trimmed(pool.name);
    pool.provider_id = trimmed(pool.provider_id);
    for (auto& k : pool.keys) {
        k.id = trimmed(k.id);
        if (k.id.empty()) k.id = new_record_id();
        k.key = trimmed(k.key);
        if (k.usage.last_error) k.usage.last_error = trimmed(*k.usage.last_error);
    }

    for (auto& stored : pools) {
        if (stored.id != pool.id) continue;
        for (auto& k : pool.keys) {
            const ApiKeyEntry* known = find_key_by_id(stored, k.id);
            if (!known) continue;
            k.usage = known->usage;
            if (!k.quota) k.quota = known->quota;
            if (is_masked_key_text(k.key)) k.key = known->key;
        }
        stored = std::move(pool);
        return stored;
    }
    pools.push_back(std::move(pool));
    return pools.back();
}

const ApiKeyPool* find_provider_pool(const std::vector<ApiKeyPool>& pools, std::string_view provider_id) {
    for (const auto& p : pools)
        if (p.provider_id == provider_id) return &p;
    return nullptr;
}

std::optional<ApiKeyEntry> select_pool_key(const ApiKeyPool& pool, RotationCounters& counters) {
    std::vector<const ApiKeyEntry*> eligible;
    for (const auto& k : pool.keys)
        if (k.enabled && !core::text::trim(k.key).empty()) eligible.push_back(&k);
    if (eligible.empty()) return std::nullopt;

    if (pool.selection == KeySelection::LeastUsed) {
        const ApiKeyEntry* best = eligible.front();
        for (const auto* k : eligible)
            if (k->usage.request_count < best->usage.request_count) best = k;
        return *best;
    }
    std::uint64_t& counter = counters[pool.id];
    std::uint64_t position = counter++;
    return *eligible[position % eligible.size()];
}

bool record_pool_key_request(std::vector<ApiKeyPool>& pools, std::string_view provider_id, std::string_view key_text) {
    return record_pool_key_usage(pools, provider_id, key_text, 1, 0);
}

bool record_pool_key_tokens(std::vector<ApiKeyPool>& pools, std::string_view provider_id, std::string_view key_text,
                            std::uint64_t tokens) {
    return record_pool_key_usage(pools, provider_id, key_text, 0, tokens);
}

bool record_pool_key_usage(std::vector<ApiKeyPool>& pools, std::string_view provider_id, std::string_view key_text,
                           std::uint64_t requests, std::uint64_t tokens) {
    ApiKeyEntry* k = find_recorded_key(pools, provider_id, key_text);
    if (!k) return false;
    k->usage.request_count = saturating_add(k->usage.request_count, requests);
    k->usage.total_tokens = saturating_add(k->usage.total_tokens, tokens);
    return true;
}

bool record_pool_key_error(std::vector<ApiKeyPool>& pools, std::string_view provider_id, std::string_view key_text,
                           std::string_view error) {
    ApiKeyEntry* k = find_recorded_key(pools, provider_id, key_text);
    if (!k) return false;
    k->usage.last_error = std::string(core::text::first_scalars(core::text::trim(error), max_error_chars));
    return true;
}

void reset_pool_key_usage(ApiKeyPool& pool, const std::optional<std::string>& key_id) {
    auto clear = [](ApiKeyEntry& k) {
        k.usage.request_count = 0;
        k.usage.total_tokens = 0;
        k.usage.last_error.reset();
    };
    if (!key_id) {
        for (auto& k : pool.keys) clear(k);
        return;
    }
    for (auto& k : pool.keys)
        if (k.id == *key_id) {
            clear(k);
            return;
        }
}

}  // namespace vorn::routing
