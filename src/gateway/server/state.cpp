#include "gateway/server/state.hpp"

#include "core/kept_text.hpp"
#include "gateway/server/state_options.hpp"

#include "gateway/log_target.hpp"
#include "gateway/server/access.hpp"

#include <algorithm>
#include <system_error>

#include "core/http/client.hpp"
#include "core/http/server.hpp"
#include "core/log/log.hpp"
#include "core/runtime.hpp"
#include "core/text/text.hpp"
#include "core/time/clock.hpp"
#include "routing/settings/config_file.hpp"
#include "routing/stores/client_key_store.hpp"
#include "routing/stores/key_pool_store.hpp"
#include "routing/stores/model_registry_store.hpp"
#include "routing/stores/request_rule_store.hpp"
#include "routing/stores/store_file.hpp"
#include "routing/stores/strategy_box_store.hpp"

namespace vorn::gateway {

namespace {

constexpr std::int64_t reload_interval_ms = 250;

std::optional<std::filesystem::file_time_type> file_time(const std::filesystem::path& p) {
    std::error_code ec;
    auto t = std::filesystem::last_write_time(p, ec);
    if (ec) return std::nullopt;
    return t;
}

// Stores `settings` as the snapshot, with the bound port of a running server overlaid.
void publish(GatewayShared& s, AppConfig settings) {
    s.control.with_read([&](const GatewayControl& c) {
        if (c.running && c.bound_port != 0) settings.port = c.bound_port;
    });
    s.settings.current.store(std::move(settings));
}

// The list files held in memory, in the order of `list_file_stamps`.
std::array<std::filesystem::path, 3> list_files(const std::filesystem::path& dir) {
    return {dir / std::string(routing::request_rule_store.file_name), dir / std::string(routing::strategy_box_store.file_name),
            dir / std::string(routing::model_registry_store.file_name)};
}

std::array<routing::settings::ConfigStamp, 3> list_stamps(const std::filesystem::path& dir) {
    std::array<routing::settings::ConfigStamp, 3> out;
    const auto files = list_files(dir);
    for (std::size_t i = 0; i < files.size(); ++i) out[i] = routing::settings::config_stamp(files[i]);
    return out;
}

// Runs on the blocking pool: takes in a list file that changed since it was last read (another
// process saved it; a save of this process reads back what it wrote).
void reload_lists_if_changed(GatewayShared& s) {
    if (!s.config_dir) return;
    const auto now = list_stamps(*s.config_dir);
    const auto known = s.control.with_read([](const GatewayControl& c) { return c.list_file_stamps; });
    if (now == known) return;
    const auto& dir = *s.config_dir;
    if (now[0] != known[0]) s.stores.request_rules.store(routing::load_request_rules(dir));
    if (now[1] != known[1])
        s.upstream.strategy.update([&](StrategyState& st) { st.boxes = routing::load_strategy_boxes(dir); });
    if (now[2] != known[2]) s.stores.model_registry.assign(routing::load_model_registry(dir).entries);
    s.control.update([&](GatewayControl& c) { c.list_file_stamps = now; });
}

// Runs on the blocking pool: reloads the settings file when its time changed.
void reload_if_changed(GatewayShared& s) {
    reload_lists_if_changed(s);
    auto [path, known] = s.control.with_read([](const GatewayControl& c) {
        return std::pair{c.config_path, c.config_file_time};
    });
    if (!path) return;
    auto now_time = file_time(*path);
    if (!now_time || (known && *known == *now_time)) return;
    auto loaded = routing::settings::load_config(*path);
    if (!loaded) {
        core::log::warn(log_target, "settings reload failed; keeping the previous settings",
                        {{"path", path->string()}, {"error", loaded.error().chain()}});
        return;
    }
    s.control.update([&](GatewayControl& c) {
        c.config_file_time = now_time;
        c.derived_cache.clear();
    });
    publish(s, std::move(loaded->config));
}

bool reload_due(GatewayShared& s) {
    std::int64_t now = core::time::now_ms();
    std::int64_t last = s.settings.last_reload_check_ms.load();
    if (now - last < reload_interval_ms) return false;
    if (!s.settings.last_reload_check_ms.compare_exchange_strong(last, now)) return false;
    bool expected = false;
    return s.settings.reload_in_progress.compare_exchange_strong(expected, true);
}

}  // namespace

void ClientKeyList::assign(routing::ClientKeysFile value) {
    update([&](routing::ClientKeysFile& v) { v = std::move(value); });
}

bool ClientKeyList::count_request(std::string_view key_text, std::string_view label, std::string_view ip,
                                  core::record::UtcTime now) {
    return record(key_text, label, ip, 0, true, now);
}

bool ClientKeyList::count_tokens(std::string_view key_text, std::string_view label, std::string_view ip,
                                 std::uint64_t tokens, core::record::UtcTime now) {
    return record(key_text, label, ip, tokens, false, now);
}

bool ClientKeyList::record(std::string_view key_text, std::string_view label, std::string_view ip,
                           std::uint64_t tokens, bool is_request, core::record::UtcTime now) {
    return value_.record_into([&](ClientKeyCounts::Share& share) -> std::size_t {
        if (const auto generation = known_generation_.load(std::memory_order_acquire);
            share.known_generation != generation || !share.known) {
            share.known = known_.load();
            share.known_generation = generation;
        }
        std::uint32_t who = 0;
        while (who < share.who.size() &&
               (share.who[who].key != key_text || share.who[who].label != label || share.who[who].ip != ip))
            ++who;
        // The key is looked up in the known texts once per generation of them. They are trimmed: a
        // text found as given is trimmed already.
        if (who == share.who.size() || share.who[who].known_generation != share.known_generation) {
            const auto& known = *share.known;
            if (std::find(known.begin(), known.end(), key_text) == known.end()) {
                const std::string_view wanted = core::text::trim(key_text);
                if (wanted.size() == key_text.size() || std::find(known.begin(), known.end(), wanted) == known.end())
                    return 0;
            }
            if (who == share.who.size())
                share.who.push_back(ClientKeyCounts::Who{std::string(key_text), std::string(label), std::string(ip), 0});
            share.who[who].known_generation = share.known_generation;
        }
        share.counts.push_back(ClientKeyCounts::Count{who, is_request, tokens, now});
        return share.counts.size();
    });
}

void ClientKeyCounts::apply(routing::ClientKeysFile& value, std::span<Share* const> shares) const {
    {
        // One number per (key, label, ip) across the shares, for the counter's runs.
        std::vector<const Who*> clients;
        for (Share* share : shares) {
            share->clients.clear();
            for (const Who& who : share->who) {
                std::size_t id = 0;
                while (id < clients.size() &&
                       (clients[id]->key != who.key || clients[id]->label != who.label || clients[id]->ip != who.ip))
                    ++id;
                if (id == clients.size()) clients.push_back(&who);
                share->clients.push_back(id);
            }
        }
        // A run of counts on one client (a worker's requests and their tokens) is written once.
        routing::ClientKeyCounter counter(value.keys);
        core::merge_by_time(
            shares, [](Share& share) -> std::vector<Count>& { return share.counts; },
            [](const Share& share) { return share.counts.size(); }, [](const Count& n) { return n.now; },
            [&](Share& share, const Count& n) {
                const Who& who = share.who[n.who];
                const std::size_t client = share.clients[n.who];
                if (n.is_request)
                    counter.request(client, who.key, who.label, who.ip, n.now);
                else
                    counter.tokens(client, who.key, who.label, who.ip, n.tokens, n.now);
            });
    }
    for (Share* share : shares) {
        share->counts.clear();
        if (share->who.size() > who_kept) share->who.clear();
    }
}

void ClientKeyList::refresh_enabled(const routing::ClientKeysFile& value) {
    const auto& current = published_;
    std::size_t at = 0;
    bool same = true;
    for (const auto& k : value.keys) {
        if (!k.enabled) continue;
        std::string_view t = core::text::trim(k.key);
        if (t.empty()) continue;
        if (at >= current->texts.size() || current->texts[at] != t) {
            same = false;
            break;
        }
        ++at;
    }
    if (!same || at != current->texts.size()) {
        EnabledKeys next{enabled_client_key_texts(value), {}};
        next.masks.reserve(next.texts.size());
        for (const auto& t : next.texts) next.masks.push_back(core::text::mask_api_key(t));
        published_ = std::make_shared<const EnabledKeys>(std::move(next));
        enabled_.store(published_);
    }
    // Every key's text, for the counts recorded without the lock.
    const auto& known = *known_published_;
    bool known_same = known.size() == value.keys.size();
    for (std::size_t i = 0; known_same && i < known.size(); ++i)
        known_same = known[i] == core::text::trim(value.keys[i].key);
    if (known_same) return;
    auto texts = std::make_shared<std::vector<std::string>>();
    texts->reserve(value.keys.size());
    for (const auto& k : value.keys) texts->emplace_back(core::text::trim(k.key));
    known_published_ = std::move(texts);
    known_.store(known_published_);
    known_generation_.fetch_add(1, std::memory_order_release);
}

bool KeyPoolList::pooled(std::string_view provider_id) const {
    const auto pooled = pooled_.load();
    return std::any_of(pooled->begin(), pooled->end(), [&](const Pooled& p) { return p.provider_id == provider_id; });
}

bool KeyPoolList::count_request(std::string_view provider_id, std::string_view key_text) {
    return record(provider_id, key_text, 1, 0);
}

bool KeyPoolList::count_tokens(std::string_view provider_id, std::string_view key_text, std::uint64_t tokens) {
    return record(provider_id, key_text, 0, tokens);
}

bool KeyPoolList::record(std::string_view provider_id, std::string_view key_text, std::uint64_t requests,
                         std::uint64_t tokens) {
    // The key is looked up in the snapshot, which holds what the pools held after their last change.
    const auto pooled = pooled_.load();
    const auto pool = std::find_if(pooled->begin(), pooled->end(),
                                   [&](const Pooled& p) { return p.provider_id == provider_id; });
    if (pool == pooled->end()) return false;
    const std::string_view wanted = core::text::trim(key_text);
    if (std::find(pool->keys.begin(), pool->keys.end(), wanted) == pool->keys.end()) return false;
    return value_.record_into([&](KeyPoolCounts::Share& share) -> std::size_t {
        auto used = std::find_if(share.used.begin(), share.used.end(), [&](const KeyPoolCounts::Used& u) {
            return u.key == wanted && u.provider_id == provider_id;
        });
        if (used == share.used.end()) {
            share.used.push_back(KeyPoolCounts::Used{std::string(provider_id), std::string(wanted), 0, 0});
            used = std::prev(share.used.end());
        }
        used->requests = routing::saturating_add(used->requests, requests);
        used->tokens = routing::saturating_add(used->tokens, tokens);
        // Sums wait as one step: they never grow enough to be applied early.
        return 1;
    });
}

void KeyPoolCounts::apply(routing::ApiKeyPoolsFile& value, std::span<Share* const> shares) const {
    for (Share* share : shares) {
        for (Used& u : share->used) {
            if (u.requests == 0 && u.tokens == 0) continue;
            (void)routing::record_pool_key_usage(value.pools, u.provider_id, u.key, u.requests, u.tokens);
            u.requests = 0;
            u.tokens = 0;
        }
        if (share->used.size() > used_kept) share->used.clear();
    }
}

void KeyPoolList::refresh_pooled(const routing::ApiKeyPoolsFile& value) {
    std::vector<Pooled> next;
    for (const auto& p : value.pools) {
        const bool first = std::none_of(next.begin(), next.end(),
                                        [&](const Pooled& seen) { return seen.provider_id == p.provider_id; });
        if (!first) continue;
        Pooled entry{p.provider_id, {}};
        entry.keys.reserve(p.keys.size());
        for (const auto& k : p.keys) entry.keys.emplace_back(core::text::trim(k.key));
        next.push_back(std::move(entry));
    }
    if (*pooled_.load() == next) return;
    pooled_.store(std::move(next));
}

GatewayShared::GatewayShared(core::Runtime& rt) : runtime(rt) {}

GatewayShared::~GatewayShared() {
    auto server = control.update([](GatewayControl& c) { return std::move(c.server); });
    if (server) server->stop(std::chrono::milliseconds(0));
}

GatewayState GatewayState::create(core::Runtime& runtime, GatewayOptions options) {
    GatewayState st;
    st.shared_ = std::make_shared<GatewayShared>(runtime);
    GatewayShared& s = *st.shared_;
    s.config_dir = options.config_dir;
    s.stop_grace = options.stop_grace;
    s.server_limits = options.server_limits;
    s.proxy = std::move(options.proxy);
    s.control.update([&](GatewayControl& c) {
        c.config_path = options.config_path;
        if (options.config_path) c.config_file_time = file_time(*options.config_path);
    });
    s.settings.current.store(std::move(options.settings));
    s.settings.last_reload_check_ms = core::time::now_ms();

    core::http::ClientOptions copts;
    copts.extra_ca_pem = options.extra_ca_pem;
    // Each worker keeps its own idle upstream connections: enough of them that a worker under
    // many concurrent requests does not close and reopen connections between requests.
    copts.max_idle_per_origin = 256;
    s.upstream.http_client = std::make_shared<core::http::Client>(runtime, std::move(copts));

    if (s.config_dir) {
        const auto& dir = *s.config_dir;
        s.control.update([&](GatewayControl& c) { c.list_file_stamps = list_stamps(dir); });
        s.stores.request_rules.store(routing::load_request_rules(dir));
        s.stores.key_pools.assign(routing::load_api_key_pools(dir));
        auto keys = routing::load_client_keys(dir);
        const AppConfig& cfg = *s.settings.current.load();
        routing::ensure_primary_client_key(keys.keys, cfg.gateway_client_api_key);
        s.stores.client_keys.assign(std::move(keys));
        s.upstream.strategy.update([&](StrategyState& st2) { st2.boxes = routing::load_strategy_boxes(dir); });
        s.stores.model_registry.assign(routing::load_model_registry(dir).entries);
    } else {
        s.stores.request_rules.store(routing::builtin_request_rules());
    }
    return st;
}

asio::awaitable<SettingsPtr> settings_snapshot(const GatewayState& state) {
    GatewayShared& s = *state;
    if (reload_due(s)) {
        try {
            co_await s.runtime.run_blocking([&s] { reload_if_changed(s); });
        } catch (...) {
        }
        s.settings.reload_in_progress = false;
    }
    co_return s.settings.current.load();
}

SettingsPtr current_settings(const GatewayState& state) {
    GatewayShared& s = *state;
    if (reload_due(s)) {
        auto keep = state;
        s.runtime.spawn([](GatewayState st) -> asio::awaitable<void> {
            GatewayShared& sh = *st;
            try {
                co_await sh.runtime.run_blocking([&sh] { reload_if_changed(sh); });
            } catch (...) {
            }
            sh.settings.reload_in_progress = false;
        }(keep));
    }
    return s.settings.current.load();
}

void apply_settings(const GatewayState& state, AppConfig settings) {
    GatewayShared& s = *state;
    s.control.update([&](GatewayControl& c) {
        c.derived_cache.clear();
        if (c.config_path) c.config_file_time = file_time(*c.config_path);
    });
    publish(s, std::move(settings));
}

std::vector<routing::RequestRule> request_rules_snapshot(const GatewayState& state) {
    return *state->stores.request_rules.load();
}

std::shared_ptr<const std::vector<routing::RequestRule>> request_rules_view(const GatewayState& state) {
    return state->stores.request_rules.load();
}

void replace_request_rules(const GatewayState& state, std::vector<routing::RequestRule> rules) {
    state->stores.request_rules.store(std::move(rules));
}

routing::ApiKeyPoolsFile key_pools_snapshot(const GatewayState& state) { return state->stores.key_pools.read(); }

routing::ClientKeysFile client_keys_snapshot(const GatewayState& state) { return state->stores.client_keys.read(); }

std::shared_ptr<const std::vector<std::string>> enabled_client_keys(const GatewayState& state) {
    return state->stores.client_keys.enabled();
}

asio::awaitable<core::Status> store_key_pools(GatewayState state, routing::ApiKeyPoolsFile pools) {
    co_return co_await state->runtime.run_blocking([&] { return write_key_pools(state, std::move(pools)); });
}

core::Status write_key_pools(const GatewayState& state, routing::ApiKeyPoolsFile pools) {
    GatewayShared& s = *state;
    std::lock_guard save(s.stores.save_lock);
    if (s.config_dir) {
        if (auto st = routing::save_api_key_pools(*s.config_dir, pools); !st) return st;
    }
    s.stores.key_pools.assign(std::move(pools));
    s.stores.key_pools_dirty = false;
    return {};
}

asio::awaitable<core::Status> store_client_keys(GatewayState state, routing::ClientKeysFile keys) {
    co_return co_await state->runtime.run_blocking([&] { return write_client_keys(state, std::move(keys)); });
}

core::Status write_client_keys(const GatewayState& state, routing::ClientKeysFile keys) {
    GatewayShared& s = *state;
    std::lock_guard save(s.stores.save_lock);
    if (s.config_dir) {
        if (auto st = routing::save_client_keys(*s.config_dir, keys); !st) return st;
    }
    s.stores.client_keys.assign(std::move(keys));
    s.stores.client_keys_dirty = false;
    return {};
}

std::vector<routing::StrategyBox> strategy_boxes_snapshot(const GatewayState& state) {
    return state->upstream.strategy.with_read([](const StrategyState& s) { return s.boxes; });
}

void replace_strategy_boxes(const GatewayState& state, std::vector<routing::StrategyBox> boxes) {
    state->upstream.strategy.update([&](StrategyState& s) { s.boxes = std::move(boxes); });
}

void replace_model_registry(const GatewayState& state, std::vector<routing::ModelEntry> entries) {
    state->stores.model_registry.assign(std::move(entries));
}

void ApplyTrafficStep::operator()(TrafficStats& stats, const TrafficStep& step) const {
    const TrafficClock clock{step.at, step.local_day};
    if (const auto* record = std::get_if<TrafficRecord>(&step.what)) {
        stats.record_request(*record, clock);
    } else {
        const auto& t = *std::get_if<TrafficStep::Tokens>(&step.what);
        stats.record_tokens(t.input, t.output, t.client_label, t.channel_label, clock);
    }
}

namespace {

// Sets `out` to `value` (written over a text kept before: it keeps its room).
template <class Text>
void assign_optional(std::optional<std::string>& out, const std::optional<Text>& value) {
    if (!value) out.reset();
    else if (out) core::assign_over(*out, *value);
    else out.emplace(*value);
}

// Sets every part of `out` from `view`, written over a record kept before.
void fill_traffic_record(TrafficRecord& out, const TrafficRecordView& view) {
    core::assign_over(out.client, view.client);
    core::assign_over(out.provider, view.provider);
    core::assign_over(out.model, view.model);
    core::assign_over(out.path, view.path);
    out.latency_ms = view.latency_ms;
    out.success = view.success;
    assign_optional(out.label, view.label);
}

// The step's clock: its time and local day, written over a kept step.
void set_step_clock(TrafficStep& step) {
    const TrafficClock clock = TrafficClock::current();
    step.at = clock.now;
    core::assign_over(step.local_day, clock.local_day);
}

}  // namespace

void record_traffic_request(const GatewayState& state, const TrafficRecordView& record) {
    state->records.traffic_stats.record_with([&](TrafficStep& step) {
        set_step_clock(step);
        auto* kept = std::get_if<TrafficRecord>(&step.what);
        if (!kept) kept = &step.what.emplace<TrafficRecord>();
        fill_traffic_record(*kept, record);
    });
}

void record_traffic_request(const GatewayState& state, TrafficRecord record) {
    auto clock = TrafficClock::current();
    state->records.traffic_stats.record(TrafficStep{clock.now, std::move(clock.local_day), std::move(record)});
}

void record_traffic_tokens(const GatewayState& state, std::uint64_t input_tokens, std::uint64_t output_tokens,
                           const std::optional<std::string>& client_label,
                           const std::optional<std::string>& channel_label) {
    if (input_tokens == 0 && output_tokens == 0) return;
    state->records.traffic_stats.record_with([&](TrafficStep& step) {
        set_step_clock(step);
        auto* kept = std::get_if<TrafficStep::Tokens>(&step.what);
        if (!kept) kept = &step.what.emplace<TrafficStep::Tokens>();
        kept->input = input_tokens;
        kept->output = output_tokens;
        assign_optional(kept->client_label, client_label);
        assign_optional(kept->channel_label, channel_label);
    });
}

TrafficView traffic_view(const GatewayState& state) {
    auto now = TrafficClock::current().now;
    std::uint64_t active = state->records.active_requests.load();
    return state->records.traffic_stats.with_read([&](const TrafficStats& t) { return t.view(now, active); });
}

void count_client_key_request(const GatewayState& state, const std::string& key, const std::string& label,
                              const std::string& ip) {
    GatewayShared& s = *state;
    const auto now = routing::utc_now();  // read before the lock
    if (s.stores.client_keys.count_request(key, label, ip, now) && !s.stores.client_keys_dirty.load())
        s.stores.client_keys_dirty = true;
}

const ProxyPathOptions& proxy_path_options(const GatewayState& state) { return state->proxy; }

const std::shared_ptr<core::http::Client>& upstream_client(const GatewayState& state) {
    return state->upstream.http_client;
}

std::optional<routing::ProviderConfig> active_model(const AppConfig& settings) {
    if (settings.active_provider_id && !settings.providers.empty()) {
        for (const auto& p : settings.providers)
            if (p.enabled && p.id == *settings.active_provider_id) return p;
    }
    for (const auto& p : settings.providers)
        if (p.enabled) return p;
    return std::nullopt;
}

}  // namespace vorn::gateway
