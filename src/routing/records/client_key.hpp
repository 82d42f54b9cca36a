#pragma once
// Inbound client keys: the stored records of "client-keys.json" and the view the pages get.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/record/declare.hpp"

namespace vorn::routing {

// Limits recorded for a key; shown, never enforced.
struct ClientQuota {
    std::optional<std::uint64_t> request_limit;
    std::optional<std::uint64_t> token_limit;
    bool operator==(const ClientQuota&) const = default;
};

// One caller seen with a key. Time stamps are RFC 3339 UTC text with "+00:00", so comparing
// them as text orders them by time; empty until first set.
struct ClientUsage {
    std::string label;
    std::string ip;
    std::uint64_t request_count = 0;
    std::uint64_t total_tokens = 0;
    std::string last_seen_at;
    bool operator==(const ClientUsage&) const = default;
};

struct ClientKeyUsage {
    std::uint64_t request_count = 0;
    std::uint64_t total_tokens = 0;
    std::optional<std::string> last_used_at;
    std::optional<std::string> last_error;
    std::vector<ClientUsage> clients;
    bool operator==(const ClientKeyUsage&) const = default;
};

struct ClientKey {
    std::string id;
    std::string name;
    std::string key;
    bool enabled = true;
    bool primary = false;
    ClientQuota quota;
    ClientKeyUsage usage;
    bool operator==(const ClientKey&) const = default;
};

struct ClientKeysFile {
    std::uint32_t version = 1;
    std::vector<ClientKey> keys;
    bool operator==(const ClientKeysFile&) const = default;
};

// What the pages receive: the key in full (handing it to clients is what the view is for)
// and its masked form for display. Never stored, never read.
struct ClientKeyView {
    std::string id;
    std::string name;
    std::string key;
    std::string key_masked;
    bool enabled = true;
    bool primary = false;
    ClientQuota quota;
    ClientKeyUsage usage;
};

ClientKeyView client_key_view(const ClientKey& k);
std::vector<ClientKeyView> client_key_views(const std::vector<ClientKey>& keys);

// "密钥名称已存在: {name}": another key already has this name.
std::string key_name_taken_message(std::string_view name);

}  // namespace vorn::routing

