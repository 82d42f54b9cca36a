#include "routing/stores/client_key_store.hpp"

#include <algorithm>
#include <iterator>

#include "core/text/text.hpp"
#include "core/time/format.hpp"
#include "routing/records/provider.hpp"
#include "routing/stores/key_pool_store.hpp"
#include "routing/stores/store_file.hpp"
#include "routing/records/client_key_schema.hpp"

namespace vorn::routing {

namespace {

std::string trimmed(std::string_view s) { return std::string(core::text::trim(s)); }

ClientKey* find_by_text(std::vector<ClientKey>& keys, std::string_view key_text) {
    std::string_view wanted = core::text::trim(key_text);
    for (auto& k : keys)
        if (core::text::trim(k.key) == wanted) return &k;
    return nullptr;
}

// Most recent first, entries seen at the same time in the order they had: a stable sort, done
// in place by insertion (a count moves one entry of an ordered list, and needs no buffer).
void order_and_cut(std::vector<ClientUsage>& clients) {
    const auto later = [](const ClientUsage& a, const ClientUsage& b) { return a.last_seen_at > b.last_seen_at; };
    for (auto it = clients.begin(); it != clients.end(); ++it) {
        auto to = it;
        while (to != clients.begin() && later(*it, *std::prev(to))) --to;
        if (to != it) std::rotate(to, it, std::next(it));
    }
    if (clients.size() > max_clients_per_key) clients.resize(max_clients_per_key);
}

template <class Count>
bool record_on_key(std::vector<ClientKey>& keys, std::string_view key_text, std::string_view label,
                   std::string_view ip, core::record::UtcTime now, Count count) {
    ClientKey* k = find_by_text(keys, key_text);
    if (!k) return false;
    // The stamp is written over the key's last one (the text of `client_time_text`).
    std::string& stamp = k->usage.last_used_at ? *k->usage.last_used_at : k->usage.last_used_at.emplace();
    stamp.clear();
    core::time::append_rfc3339(stamp, now, core::time::Fraction::Auto, core::time::Offset::PlusZero);
    ClientUsage& entry = touch_client_usage(k->usage.clients, label, ip, stamp);
    count(k->usage, entry);
    order_and_cut(k->usage.clients);
    return true;
}

}  // namespace

ClientKeysFile load_client_keys(const std::filesystem::path& config_dir) {
    return read_store_document<ClientKeysFile>(config_dir, client_key_store, ClientKeysFile{});
}

core::Status save_client_keys(const std::filesystem::path& config_dir, const ClientKeysFile& file) {
    return write_store_document<ClientKeysFile>(config_dir, client_key_store, file.keys);
}

bool ensure_primary_client_key(std::vector<ClientKey>& keys, std::string_view default_key) {
    bool changed = false;
    for (auto& k : keys)
        if (k.primary && k.name == old_default_client_key_name) {
            k.name = std::string(default_client_key_name);
            changed = true;
        }
    if (std::any_of(keys.begin(), keys.end(), [](const ClientKey& k) { return k.primary; })) return changed;
    if (!keys.empty()) {
        keys.front().enabled = true;
        keys.front().primary = true;
        return true;
    }
    ClientKey k;
    k.id = std::string(default_client_key_id);
    k.name = std::string(default_client_key_name);
    k.key = trimmed(default_key);
    if (k.key.empty()) k.key = std::string(default_gateway_client_api_key);
    k.enabled = true;
    k.primary = true;
    keys.push_back(std::move(k));
    return true;
}

ClientKey upsert_client_key(std::vector<ClientKey>& keys, ClientKey key) {
    key.id = trimmed(key.id);
    if (key.id.empty()) key.id = new_record_id();
    key.name = trimmed(key.name);
    key.key = trimmed(key.key);
    if (key.usage.last_error) key.usage.last_error = trimmed(*key.usage.last_error);
    for (auto& stored : keys) {
        if (stored.id != key.id) continue;
        key.usage = std::move(stored.usage);
        stored = std::move(key);
        return stored;
    }
    keys.push_back(std::move(key));
    return keys.back();
}

std::string client_time_text(core::record::UtcTime t) {
    return core::time::format_rfc3339(t, core::time::Fraction::Auto, core::time::Offset::PlusZero);
}

core::record::UtcTime utc_now() { return core::time::now(); }

ClientUsage& touch_client_usage(std::vector<ClientUsage>& clients, std::string_view label, std::string_view ip,
                                std::string_view now) {
    auto it = std::find_if(clients.begin(), clients.end(),
                           [&](const ClientUsage& c) { return c.label == label && c.ip == ip; });
    if (it == clients.end()) {
        clients.push_back(ClientUsage{std::string(label), std::string(ip), 0, 0, std::string()});
        it = std::prev(clients.end());
    }
    it->last_seen_at.assign(now);
    return *it;
}

bool record_client_key_request(std::vector<ClientKey>& keys, std::string_view key_text, std::string_view label,
                               std::string_view ip, core::record::UtcTime now) {
    return record_on_key(keys, key_text, label, ip, now, [](ClientKeyUsage& usage, ClientUsage& entry) {
        usage.request_count = saturating_add(usage.request_count, 1);
        entry.request_count = saturating_add(entry.request_count, 1);
    });
}

bool record_client_key_tokens(std::vector<ClientKey>& keys, std::string_view key_text, std::string_view label,
                              std::string_view ip, std::uint64_t tokens, core::record::UtcTime now) {
    return record_on_key(keys, key_text, label, ip, now, [tokens](ClientKeyUsage& usage, ClientUsage& entry) {
        usage.total_tokens = saturating_add(usage.total_tokens, tokens);
        entry.total_tokens = saturating_add(entry.total_tokens, tokens);
    });
}

void ClientKeyCounter::request(std::size_t client, std::string_view key_text, std::string_view label,
                               std::string_view ip, core::record::UtcTime now) {
    count(client, key_text, label, ip, 1, 0, now);
}

void ClientKeyCounter::tokens(std::size_t client, std::string_view key_text, std::string_view label,
                              std::string_view ip, std::uint64_t tokens, core::record::UtcTime now) {
    count(client, key_text, label, ip, 0, tokens, now);
}

void ClientKeyCounter::count(std::size_t client, std::string_view key_text, std::string_view label,
                             std::string_view ip, std::uint64_t requests, std::uint64_t tokens,
                             core::record::UtcTime now) {
    if (run_ && run_->client == client && now >= run_->last) {
        // Counted one by one, this count would find the run's entry at the head of the list, no
        // later than its own stamp, and leave it there: its stamp only grows with the time.
        run_->requests = saturating_add(run_->requests, requests);
        run_->tokens = saturating_add(run_->tokens, tokens);
        ++run_->counts;
        run_->last = now;
        return;
    }
    finish();
    const bool counted = requests != 0 ? record_client_key_request(keys_, key_text, label, ip, now)
                                       : record_client_key_tokens(keys_, key_text, label, ip, tokens, now);
    // The stamps' texts grow with the time from the epoch on (to the year 2262), fraction digits
    // or not: a later count's stamp never sorts before an earlier one's.
    if (!counted || now.time_since_epoch().count() < 0) return;
    ClientKey* k = find_by_text(keys_, key_text);
    const auto& clients = k->usage.clients;
    // Its entry at the head: nothing sorts ahead of it while its stamp grows.
    if (clients.empty() || clients[0].label != label || clients[0].ip != ip) return;
    run_ = Run{k, client, 0, 0, 0, now};
}

void ClientKeyCounter::finish() {
    if (!run_) return;
    Run run = *run_;
    run_.reset();
    if (run.counts == 0) return;
    ClientKeyUsage& usage = run.key->usage;
    ClientUsage& entry = usage.clients.front();
    usage.request_count = saturating_add(usage.request_count, run.requests);
    entry.request_count = saturating_add(entry.request_count, run.requests);
    usage.total_tokens = saturating_add(usage.total_tokens, run.tokens);
    entry.total_tokens = saturating_add(entry.total_tokens, run.tokens);
    std::string& stamp = *usage.last_used_at;
    stamp.clear();
    core::time::append_rfc3339(stamp, run.last, core::time::Fraction::Auto, core::time::Offset::PlusZero);
    entry.last_seen_at.assign(stamp);
}

}  // namespace vorn::routing
