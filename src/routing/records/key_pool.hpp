#pragma once
// API key pools: the stored records of "api-key-pools.json" and the page's view of them.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/record/declare.hpp"

namespace vorn::routing {

enum class KeySelection { RoundRobin, LeastUsed };

// Limits recorded for a key; shown, never enforced.
struct KeyQuota {
    std::optional<std::uint64_t> request_limit;
    std::optional<std::uint64_t> token_limit;
    bool operator==(const KeyQuota&) const = default;
};

struct KeyUsage {
    std::uint64_t request_count = 0;
    std::uint64_t total_tokens = 0;
    std::optional<std::string> last_error;
    bool operator==(const KeyUsage&) const = default;
};

struct ApiKeyEntry {
    std::string id;
    std::string key;
    bool enabled = true;
    KeyUsage usage;
    std::optional<KeyQuota> quota;
    bool operator==(const ApiKeyEntry&) const = default;
};

struct ApiKeyPool {
    std::string id;
    std::string name;
    std::string provider_id;
    KeySelection selection = KeySelection::RoundRobin;
    std::vector<ApiKeyEntry> keys;
    bool operator==(const ApiKeyPool&) const = default;
};

struct ApiKeyPoolsFile {
    std::uint32_t version = 1;
    std::vector<ApiKeyPool> pools;
    bool operator==(const ApiKeyPoolsFile&) const = default;
};

// What the pages receive for a key: the key only in masked form (in `key` and `keyMasked`),
// so an upstream secret never leaves the program. A save that brings the masked text back
// keeps the stored key (see the pool store).
struct ApiKeyEntryView {
    std::string id;
    std::string key;
    std::string key_masked;
    bool enabled = true;
    KeyUsage usage;
    std::optional<KeyQuota> quota;
};

struct ApiKeyPoolView {
    std::string id;
    std::string name;
    std::string provider_id;
    KeySelection selection = KeySelection::RoundRobin;
    std::vector<ApiKeyEntryView> keys;
};

ApiKeyEntryView api_key_entry_view(const ApiKeyEntry& e);
ApiKeyPoolView api_key_pool_view(const ApiKeyPool& p);
std::vector<ApiKeyPoolView> api_key_pool_views(const std::vector<ApiKeyPool>& pools);

}  // namespace vorn::routing

namespace vorn::core::record {

template <>
struct Enum<routing::KeySelection> {
    static constexpr std::string_view name = "KeySelection";
    static constexpr auto spellings = std::array{spelling(routing::KeySelection::RoundRobin, "roundRobin"),
                                                 spelling(routing::KeySelection::LeastUsed, "leastUsed")};
};

}  // namespace vorn::core::record
