#pragma once
// The API key pool store ("api-key-pools.json") and the operations the gateway and the
// commands run on the pool list they hold in memory (under their own lock).
//
// A save from a page runs: validate against the current list, upsert, save the whole list.
// The gateway takes a provider's pool with `find_provider_pool`, picks a key with
// `select_pool_key` and records usage with the `record_pool_key_*` calls, then saves.
// Quotas are carried and shown, never enforced.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/result.hpp"
#include "routing/records/key_pool.hpp"

namespace vorn::routing {

// Round-robin positions per pool id; in memory only, empty at every start.
using RotationCounters = std::unordered_map<std::string, std::uint64_t>;

// Never fails: a missing or unusable file gives version 1 and no pools.
ApiKeyPoolsFile load_api_key_pools(const std::filesystem::path& config_dir);
// Writes version 1 and `pools`; errors as the store files give them.
core::Status save_api_key_pools(const std::filesystem::path& config_dir, const ApiKeyPoolsFile& file);

// The first violation's message, in the store's order of checks. A key text holding "****"
// (the masked form a page shows) is accepted only for a key already stored under that id, and
// only while `stored_keys_follow`: the caller sets it false when the pool moves to a provider
// on another address, where the stored keys must not be sent.
core::Status validate_api_key_pool(const ApiKeyPool& pool, const std::vector<ApiKeyPool>& existing,
                                   bool stored_keys_follow = true);

// Normalises `pool` (trimmed texts, ids assigned), stores it in place of the pool with the same
// id or at the end, and returns the stored copy. Known keys keep their stored usage, their
// stored quota when none is sent, and their stored key text when the masked text is sent.
ApiKeyPool upsert_api_key_pool(std::vector<ApiKeyPool>& pools, ApiKeyPool pool);

// The first pool bound to `provider_id` (exact), or null.
const ApiKeyPool* find_provider_pool(const std::vector<ApiKeyPool>& pools, std::string_view provider_id);

// The key for the next request, or nothing when no key is enabled and non-blank.
std::optional<ApiKeyEntry> select_pool_key(const ApiKeyPool& pool, RotationCounters& counters);

// Usage recording on the first pool of `provider_id`, on its first key whose trimmed text
// equals the trimmed `key_text`. False (and nothing changed) when there is no such key.
bool record_pool_key_request(std::vector<ApiKeyPool>& pools, std::string_view provider_id, std::string_view key_text);
bool record_pool_key_tokens(std::vector<ApiKeyPool>& pools, std::string_view provider_id, std::string_view key_text,
                            std::uint64_t tokens);
// `requests` requests and `tokens` tokens at once: what that many record_pool_key_request calls
// and record_pool_key_tokens calls summing to `tokens` count (the sums stop at the largest value).
bool record_pool_key_usage(std::vector<ApiKeyPool>& pools, std::string_view provider_id, std::string_view key_text,
                           std::uint64_t requests, std::uint64_t tokens);
// Stores the first 300 characters of the trimmed error text.
bool record_pool_key_error(std::vector<ApiKeyPool>& pools, std::string_view provider_id, std::string_view key_text,
                           std::string_view error);

// Clears counters and last error of one key (by exact id) or, without an id, of every key.
void reset_pool_key_usage(ApiKeyPool& pool, const std::optional<std::string>& key_id);

// a + b, stopping at the largest value.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b);

// True for a key text in the masked form shown to pages.
bool is_masked_key_text(std::string_view key);

}  // namespace vorn::routing
