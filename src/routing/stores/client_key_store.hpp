#pragma once
// The inbound client key store ("client-keys.json") and the operations the gateway and the
// commands run on the key list they hold in memory (under their own lock).
//
// At start the gateway loads the list and runs `ensure_primary_client_key` with the gateway
// client key setting (saving when it reports a change). It matches a presented key against
// the list and counts the request and its tokens with the two `record_*` calls, then saves.
// Quotas are carried and shown, never enforced.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/record/declare.hpp"
#include "core/result.hpp"
#include "routing/records/client_key.hpp"

namespace vorn::routing {

inline constexpr std::size_t max_clients_per_key = 32;
inline constexpr std::string_view default_client_key_id = "local";
inline constexpr std::string_view default_client_key_name = "默认";
inline constexpr std::string_view old_default_client_key_name = "本机默认密钥";

// Never fails: a missing or unusable file gives version 1 and no keys.
ClientKeysFile load_client_keys(const std::filesystem::path& config_dir);
core::Status save_client_keys(const std::filesystem::path& config_dir, const ClientKeysFile& file);

// Renames an old-named primary key, makes the first key primary when none is, or adds the
// default primary key to an empty list (its key: `default_key` trimmed, else the built-in
// default). True when the list changed.
bool ensure_primary_client_key(std::vector<ClientKey>& keys, std::string_view default_key);

// Normalises `key`, stores it in place of the key with the same id (keeping the stored usage)
// or at the end, and returns the stored copy.
ClientKey upsert_client_key(std::vector<ClientKey>& keys, ClientKey key);

// "2025-01-02T03:04:05.123+00:00": UTC with the fewest fraction digits (0, 3, 6 or 9).
std::string client_time_text(core::record::UtcTime t);
core::record::UtcTime utc_now();

// The entry for (label, ip), appended when new; its `lastSeenAt` becomes `now`.
ClientUsage& touch_client_usage(std::vector<ClientUsage>& clients, std::string_view label, std::string_view ip,
                                std::string_view now);

// Count a request / tokens on the first key whose trimmed text equals the trimmed
// `key_text` (enabled or not), and on its (label, ip) entry; the client list is then ordered
// most recent first and cut to 32. False (nothing changed) when no key matches.
bool record_client_key_request(std::vector<ClientKey>& keys, std::string_view key_text, std::string_view label,
                               std::string_view ip, core::record::UtcTime now = utc_now());
bool record_client_key_tokens(std::vector<ClientKey>& keys, std::string_view key_text, std::string_view label,
                              std::string_view ip, std::uint64_t tokens, core::record::UtcTime now = utc_now());

// A series of counts applied to `keys` as the two calls above apply them one after another, and
// leaving the same list. A run of counts on one (key, label, ip), in the order of their times,
// whose entry the first of them left at the head of its key's client list, changes only that
// entry's sums and the two stamps: the rest of the run is summed and written once, at its end
// (or at `finish`, which the destructor calls). Neither the list nor the texts handed in change
// until then. `client` names the (key, label, ip) texts of a count: the same number for the same
// three texts, another for any other.
class ClientKeyCounter {
public:
    explicit ClientKeyCounter(std::vector<ClientKey>& keys) : keys_(keys) {}
    ~ClientKeyCounter() { finish(); }
    ClientKeyCounter(const ClientKeyCounter&) = delete;
    ClientKeyCounter& operator=(const ClientKeyCounter&) = delete;

    void request(std::size_t client, std::string_view key_text, std::string_view label, std::string_view ip,
                 core::record::UtcTime now);
    void tokens(std::size_t client, std::string_view key_text, std::string_view label, std::string_view ip,
                std::uint64_t tokens, core::record::UtcTime now);
    void finish();

private:
    void count(std::size_t client, std::string_view key_text, std::string_view label, std::string_view ip,
               std::uint64_t requests, std::uint64_t tokens, core::record::UtcTime now);

    std::vector<ClientKey>& keys_;
    // The run being summed: its key and entry, what it has gathered and the time of its last count.
    struct Run {
        ClientKey* key = nullptr;
        std::size_t client = 0;
        std::uint64_t requests = 0;
        std::uint64_t tokens = 0;
        std::size_t counts = 0;
        core::record::UtcTime last{};
    };
    std::optional<Run> run_;
};

}  // namespace vorn::routing
