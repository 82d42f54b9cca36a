#pragma once
// The gateway's shared state: settings behind an immutable snapshot, the stores the request
// path reads and the commands replace, the traffic statistics and the server control record.
//
// The records the stores hold are only named here: code that reads or changes one includes its
// record header. How a gateway is built (`GatewayOptions`) is in "gateway/server/state_options.hpp".
//
// A GatewayState is cheap to copy: every copy refers to the same shared stores. Each store sits
// behind its own lock (core::Guarded), held for one copy or update at a time and never across a
// co_await, a network request or a sleep.

#include <array>
#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "core/gathered.hpp"
#include "core/guarded.hpp"
#include "core/http/server_limits.hpp"
#include "core/result.hpp"
#include "gateway/server/cooldowns.hpp"
#include "gateway/server/proxy_options.hpp"
#include "gateway/server/request_outcome.hpp"
#include "gateway/server/key_guesses.hpp"
#include "gateway/server/state_access.hpp"
#include "gateway/server/state_fwd.hpp"
#include "gateway/server/store_counts.hpp"
#include "gateway/server/traffic_stats.hpp"
#include "routing/records/client_key.hpp"
#include "routing/records/key_pool.hpp"
#include "routing/settings/config_update.hpp"
#include "routing/strategy/member_health.hpp"

namespace vorn::core {
class Runtime;
}
namespace vorn::core::http {
class Client;
class Server;
struct Peer;
}  // namespace vorn::core::http

namespace vorn::routing {
struct ModelEntry;
struct RequestRule;
struct StrategyBox;
}  // namespace vorn::routing

namespace vorn::gateway {

namespace asio = boost::asio;

// Strategy boxes with the health of their members and the per-box request counters.
struct StrategyState {
    std::vector<routing::StrategyBox> boxes;
    routing::MemberHealthMap health;
    std::unordered_map<std::string, std::uint64_t> box_sequence;
};

// The server control record: everything about the running server and the settings file.
struct GatewayControl {
    std::optional<std::filesystem::path> config_path;
    std::optional<std::filesystem::file_time_type> config_file_time;
    // The list files the gateway holds in memory (request rules, strategy boxes, model
    // registry) as last read: another process's save shows as a changed stamp.
    std::array<routing::settings::ConfigStamp, 3> list_file_stamps{};
    std::set<std::string> derived_cache;  // providers whose native messages endpoint refused
    bool running = false;
    std::uint16_t bound_port = 0;         // overlaid on every snapshot while running
    std::uint64_t server_generation = 0;  // ties the running flag to one server instance
    std::shared_ptr<core::http::Server> server;
    // The token of the folder lock this gateway runs under (empty: none): the health route
    // proves with it that it is this folder's gateway.
    std::string instance_token;
};

// The settings in force and their reload from the settings file.
struct SettingsGroup {
    core::Snapshot<AppConfig> current;
    std::atomic<std::int64_t> last_reload_check_ms{0};
    std::atomic<bool> reload_in_progress{false};
};

// The client keys behind their lock, with the texts of the enabled ones (trimmed, empty ones left
// out) beside them as a snapshot: what the access check and the key match of every request read,
// through one pointer load. Every change made through `update` or `assign` brings the snapshot up
// to date before the lock is released (it is compared, and rebuilt only when the list changed);
// the counts recorded through `count` leave it as it is.
//
// The counts of requests and tokens (count_request, count_tokens) are kept by the thread that
// records them, without taking the list's lock, and applied to the list in the order of their
// times before anyone reads or changes it (and whenever a thread has gathered enough): every read
// sees each count recorded before it, as if it had been applied at once (core::Gatherer).
class ClientKeyList {
public:
    ClientKeyList() = default;
    ClientKeyList(const ClientKeyList&) = delete;
    ClientKeyList& operator=(const ClientKeyList&) = delete;

    template <class F>
    decltype(auto) with_read(F&& fn) const {
        return value_.with_read(std::forward<F>(fn));
    }
    [[nodiscard]] routing::ClientKeysFile read() const { return value_.read(); }
    template <class F>
    decltype(auto) update(F&& fn) {
        return value_.update_then(std::forward<F>(fn), [this](const routing::ClientKeysFile& v) { refresh_enabled(v); });
    }
    void assign(routing::ClientKeysFile value);
    // For counts of other kinds, which change no key's text nor whether it is enabled: the
    // enabled texts are not looked at again.
    template <class F>
    decltype(auto) count(F&& fn) {
        return value_.update(std::forward<F>(fn));
    }
    // One request, or `tokens` tokens, on the key whose trimmed text is the trimmed `key_text`
    // (enabled or not) and on its (label, ip) entry, as routing::record_client_key_request and
    // record_client_key_tokens count them at `now`. False (nothing counted) when no key has that
    // text.
    bool count_request(std::string_view key_text, std::string_view label, std::string_view ip,
                       core::record::UtcTime now);
    bool count_tokens(std::string_view key_text, std::string_view label, std::string_view ip, std::uint64_t tokens,
                      core::record::UtcTime now);
    [[nodiscard]] std::shared_ptr<const std::vector<std::string>> enabled() const {
        auto keys = enabled_.load();
        const auto* texts = &keys->texts;
        return {std::move(keys), texts};
    }
    // The enabled texts (what `enabled` points at) with each one's mask, made once per change.
    struct EnabledKeys {
        std::vector<std::string> texts;
        std::vector<std::string> masks;  // core::text::mask_api_key of each text
    };
    [[nodiscard]] std::shared_ptr<const EnabledKeys> enabled_keys() const { return enabled_.load(); }

private:
    void refresh_enabled(const routing::ClientKeysFile& value);  // under the exclusive lock
    bool record(std::string_view key_text, std::string_view label, std::string_view ip, std::uint64_t tokens,
                bool is_request, core::record::UtcTime now);

    // The list, with the counts not yet applied kept per recording thread.
    mutable core::Gatherer<routing::ClientKeysFile, ClientKeyCounts> value_;
    core::Snapshot<EnabledKeys> enabled_;
    // What `enabled_` holds, for the comparison after each change: it is only stored under the
    // exclusive lock of `value_`, so the writers read it there without an atomic load.
    std::shared_ptr<const EnabledKeys> published_ = enabled_.load();
    // Every key's trimmed text (enabled or not, empty ones too), for the lookup of a count
    // without the lock, and its generation (from 1, one more at each change).
    core::Snapshot<std::vector<std::string>> known_;
    std::atomic<std::uint64_t> known_generation_{1};
    std::shared_ptr<const std::vector<std::string>> known_published_ = known_.load();  // under the list's lock
};

// The API key pools behind their lock, with the providers that have a pool beside them as a
// snapshot (each one's key texts with it): a request for a provider without a pool (most of them)
// finds that out through one pointer load, touching nothing the other workers write. Every change
// brings the snapshot up to date before the lock is released.
//
// The requests and tokens counted on pool keys are kept by the thread that counts them, summed
// per key in a share of its own, and applied before anyone reads or changes the pools: every read
// (a least-used choice, a save, a page) sees each count made before it, as if it had been counted
// at once (core::Gatherer). Sums do not depend on their order, so the counts carry no times.
class KeyPoolList {
public:
    KeyPoolList() = default;
    KeyPoolList(const KeyPoolList&) = delete;
    KeyPoolList& operator=(const KeyPoolList&) = delete;

    template <class F>
    decltype(auto) with_read(F&& fn) const {
        return value_.with_read(std::forward<F>(fn));
    }
    [[nodiscard]] routing::ApiKeyPoolsFile read() const { return value_.read(); }
    template <class F>
    decltype(auto) update(F&& fn) {
        return value_.update_then(std::forward<F>(fn), [this](const routing::ApiKeyPoolsFile& v) { refresh_pooled(v); });
    }
    void assign(routing::ApiKeyPoolsFile value) {
        update([&](routing::ApiKeyPoolsFile& v) { v = std::move(value); });
    }
    // Whether the provider has a key pool (without the lock).
    [[nodiscard]] bool pooled(std::string_view provider_id) const;
    // One request, or `tokens` tokens, on the key of the provider's first pool whose trimmed text
    // is the trimmed `key_text`, as routing::record_pool_key_request and record_pool_key_tokens
    // count them. False (nothing counted) when that pool has no such key.
    bool count_request(std::string_view provider_id, std::string_view key_text);
    bool count_tokens(std::string_view provider_id, std::string_view key_text, std::uint64_t tokens);

    // A provider with a pool, and the trimmed key texts of its first pool.
    struct Pooled {
        std::string provider_id;
        std::vector<std::string> keys;
        bool operator==(const Pooled&) const = default;
    };

private:
    void refresh_pooled(const routing::ApiKeyPoolsFile& value);  // under the exclusive lock
    bool record(std::string_view provider_id, std::string_view key_text, std::uint64_t requests, std::uint64_t tokens);

    // The pools, with the counts not yet applied kept per counting thread.
    mutable core::Gatherer<routing::ApiKeyPoolsFile, KeyPoolCounts> value_;
    core::Snapshot<std::vector<Pooled>> pooled_;
};

// The stores the pages and commands edit and the gateway saves.
struct StoreGroup {
    core::Guarded<std::vector<routing::ModelEntry>> model_registry;
    // Read by every request through one pointer load; replaced whole.
    core::Snapshot<std::vector<routing::RequestRule>> request_rules;
    KeyPoolList key_pools;
    std::atomic<bool> key_pools_dirty{false};
    ClientKeyList client_keys;
    std::atomic<bool> client_keys_dirty{false};
    std::mutex save_lock;  // serialises saving key pools and client keys (taken on the blocking pool)
};

// What the choice of an upstream reads and updates.
struct UpstreamGroup {
    std::shared_ptr<core::http::Client> http_client;
    core::Guarded<StrategyState> strategy;
    core::Guarded<std::unordered_map<std::string, std::uint64_t>> pool_rotation;
    core::Guarded<CooldownMap> cooldowns;  // candidates kept out after a key failure
    std::atomic<std::size_t> cooling{0};   // the map's size, stored under its lock at each change
};

// One step of the traffic statistics: a finished request or the tokens of one, as of its clock.
struct TrafficStep {
    struct Tokens {
        std::uint64_t input = 0;
        std::uint64_t output = 0;
        std::optional<std::string> client_label;
        std::optional<std::string> channel_label;
    };
    UtcTime at{};
    std::string local_day;
    std::variant<TrafficRecord, Tokens> what;
};
struct ApplyTrafficStep {
    void operator()(TrafficStats& stats, const TrafficStep& step) const;
};

// What finished requests leave for the status views, recorded by each worker in its own share
// and merged when read (core::Gathered, core::Latest): the latest record of a proxied request is
// the one of the latest time.
struct RecordGroup {
    core::Gathered<TrafficStats, TrafficStep, ApplyTrafficStep> traffic_stats;
    core::Latest<LastProxy, core::time::TimePoint> last_proxy;
    std::atomic<std::uint64_t> active_requests{0};
};

// One gateway instance: how it was built, its servers, and one group per subsystem (a new
// subsystem adds a group).
struct GatewayShared {
    explicit GatewayShared(core::Runtime& rt);
    ~GatewayShared();

    core::Runtime& runtime;
    std::optional<std::filesystem::path> config_dir;
    std::chrono::milliseconds stop_grace{5000};
    core::http::ServerLimits server_limits;
    // For tests: handed to each server as its accept fault (see core::http::ServerOptions).
    std::function<int()> accept_fault;
    // For tests: handed to each server as its peer override (how a LAN peer is played on loopback).
    std::function<void(core::http::Peer&)> peer_override;
    ProxyPathOptions proxy;  // set at creation, read-only afterwards
    core::Guarded<GatewayControl> control;
    std::mutex start_lock;  // serialises starts and stops

    SettingsGroup settings;
    // Wrong gateway keys per peer, on the gateway's port and at the web login alike.
    KeyGuesses key_guesses;
    StoreGroup stores;
    UpstreamGroup upstream;
    RecordGroup records;
};

}  // namespace vorn::gateway
