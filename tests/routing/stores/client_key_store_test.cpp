// The client key store: the primary key, merging, per-client usage and the saved file.

#include <algorithm>
#include <chrono>
#include <limits>
#include <random>

#include "routing/records/provider.hpp"
#include "routing/stores/client_key_store.hpp"
#include "store_test_support.hpp"

namespace vorn::routing {
namespace {

using namespace std::chrono_literals;
using core::record::UtcTime;

ClientKey key(std::string id, std::string text, bool primary = false, std::string name = "n") {
    ClientKey k;
    k.id = std::move(id);
    k.name = std::move(name);
    k.key = std::move(text);
    k.primary = primary;
    return k;
}

UtcTime at(std::chrono::nanoseconds since) { return UtcTime(std::chrono::nanoseconds(1'767'225'600'000'000'000) + since); }

TEST(ClientKeyStore, EnsurePrimary) {
    struct Case {
        std::vector<ClientKey> keys;
        std::string default_key;
        bool changed;
        std::vector<ClientKey> after;
    };
    ClientKey dflt = key("local", std::string(default_gateway_client_api_key), true, "默认");
    ClientKey trimmed_default = key("local", "tok-x", true, "默认");
    ClientKey disabled = key("a", "k1");
    disabled.enabled = false;
    ClientKey made_primary = disabled;
    made_primary.enabled = true;
    made_primary.primary = true;
    Case cases[] = {
        {{}, "   ", true, {dflt}},
        {{}, "  tok-x ", true, {trimmed_default}},
        {{disabled, key("b", "k2")}, "", true, {made_primary, key("b", "k2")}},
        {{key("a", "k1", true, "本机默认密钥"), key("b", "k2", false, "本机默认密钥")},
         "",
         true,
         {key("a", "k1", true, "默认"), key("b", "k2", false, "本机默认密钥")}},
        {{key("a", "k1"), key("b", "k2", true)}, "", false, {key("a", "k1"), key("b", "k2", true)}},
    };
    for (auto& c : cases) {
        EXPECT_EQ(ensure_primary_client_key(c.keys, c.default_key), c.changed);
        EXPECT_EQ(c.keys, c.after);
    }
}

TEST(ClientKeyStore, UpsertKeepsStoredUsage) {
    std::vector<ClientKey> keys;
    ClientKey first = upsert_client_key(keys, key(" ", " secret-1 ", false, " Laptop "));
    EXPECT_EQ(first.id.size(), 36u);
    EXPECT_EQ(first.name, "Laptop");
    EXPECT_EQ(first.key, "secret-1");
    upsert_client_key(keys, key("b", "secret-2"));
    ASSERT_TRUE(record_client_key_request(keys, "secret-1", "cli", "10.0.0.2", at(1s)));
    ASSERT_TRUE(record_client_key_tokens(keys, "secret-1", "cli", "10.0.0.2", 50, at(2s)));
    const ClientKeyUsage usage = keys[0].usage;

    ClientKey again = first;
    again.usage = ClientKeyUsage{};
    again.usage.last_error = "  ignored ";
    again.quota = ClientQuota{5, std::nullopt};
    again.primary = true;
    ClientKey merged = upsert_client_key(keys, again);
    ASSERT_EQ(keys.size(), 2u);
    EXPECT_EQ(keys[0].id, first.id);
    EXPECT_EQ(merged.usage, usage);
    EXPECT_EQ(merged.quota, (ClientQuota{5, std::nullopt}));
    EXPECT_TRUE(merged.primary);
}

TEST(ClientKeyStore, RecordingPerClient) {
    std::vector<ClientKey> keys{key("a", "alpha"), key("b", "beta")};
    keys[1].enabled = false;
    EXPECT_FALSE(record_client_key_request(keys, "gamma", "cli", "1.1.1.1", at(0s)));
    EXPECT_EQ(keys[0].usage, ClientKeyUsage{});

    EXPECT_TRUE(record_client_key_request(keys, "  beta ", "cli", "1.1.1.1", at(1s)));
    EXPECT_EQ(keys[1].usage.request_count, 1u) << "a disabled key is still counted";
    EXPECT_EQ(keys[1].usage.last_used_at, "2026-01-01T00:00:01+00:00");

    EXPECT_TRUE(record_client_key_request(keys, "alpha", "cli", "1.1.1.1", at(1s)));
    EXPECT_TRUE(record_client_key_request(keys, "alpha", "cli", "2.2.2.2", at(1500ms)));
    EXPECT_TRUE(record_client_key_tokens(keys, "alpha", "cli", "1.1.1.1", 7, at(2s)));
    auto& clients = keys[0].usage.clients;
    ASSERT_EQ(clients.size(), 2u);
    EXPECT_EQ(clients[0], (ClientUsage{"cli", "1.1.1.1", 1, 7, "2026-01-01T00:00:02+00:00"}));
    EXPECT_EQ(clients[1], (ClientUsage{"cli", "2.2.2.2", 1, 0, "2026-01-01T00:00:01.500+00:00"}));
    EXPECT_EQ(keys[0].usage.request_count, 2u);
    EXPECT_EQ(keys[0].usage.total_tokens, 7u);
}

TEST(ClientKeyStore, ClientListKeepsThe32MostRecent) {
    std::vector<ClientKey> keys{key("a", "alpha")};
    for (int i = 0; i < 33; ++i)
        ASSERT_TRUE(record_client_key_request(keys, "alpha", "c" + std::to_string(i), "ip", at(std::chrono::seconds(i))));
    auto& clients = keys[0].usage.clients;
    ASSERT_EQ(clients.size(), 32u);
    EXPECT_EQ(clients.front().label, "c32");
    EXPECT_EQ(clients.back().label, "c1");
}

// The client list after a count is the stable sort of the list (most recent first, entries seen
// at the same time in the order they had), whatever order the stored list was in, and the key's
// stamp is the request's time even over an older stamp of another form.
TEST(ClientKeyStore, ClientListOrderIsTheStableSortOfTheList) {
    auto usage = [](std::string label, std::string seen) { return ClientUsage{std::move(label), "ip", 0, 0, std::move(seen)}; };
    const std::string t1 = "2026-01-01T00:00:01+00:00";
    const std::string t2 = "2026-01-01T00:00:02+00:00";
    const std::string t3 = "2026-01-01T00:00:03+00:00";
    struct Case {
        std::string name;
        std::vector<ClientUsage> stored;
        std::string label;  // the entry the request counts on (a new one when not stored)
        std::chrono::nanoseconds when;
    };
    const std::vector<Case> cases = {
        {"ordered, the last one counted", {usage("a", t3), usage("b", t2), usage("c", t1)}, "c", 4s},
        {"ordered, a new entry", {usage("a", t3), usage("b", t2)}, "n", 4s},
        {"unordered from the file", {usage("a", t1), usage("b", t3), usage("c", t2), usage("d", t3)}, "a", 2s},
        {"ties keep their order", {usage("a", t2), usage("b", t2), usage("c", t2), usage("d", t1)}, "d", 2s},
        {"the counted entry ties with the first", {usage("a", t2), usage("b", t1), usage("c", t2)}, "b", 2s},
        {"an older time than the others", {usage("a", t3), usage("b", t3)}, "b", 1s},
        {"one entry", {usage("a", t1)}, "a", 1s},
        {"no entry yet", {}, "a", 1s},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<ClientKey> keys{key("k", "alpha")};
        keys[0].usage.clients = c.stored;
        keys[0].usage.last_used_at = "2020-01-01T00:00:00.123456+00:00";
        ASSERT_TRUE(record_client_key_request(keys, "alpha", c.label, "ip", at(c.when)));

        std::vector<ClientUsage> expected = c.stored;
        const std::string stamp = client_time_text(at(c.when));
        auto it = std::find_if(expected.begin(), expected.end(), [&](const ClientUsage& u) { return u.label == c.label; });
        if (it == expected.end()) it = expected.insert(expected.end(), usage(c.label, ""));
        it->last_seen_at = stamp;
        it->request_count = 1;
        std::stable_sort(expected.begin(), expected.end(),
                         [](const ClientUsage& a, const ClientUsage& b) { return a.last_seen_at > b.last_seen_at; });
        EXPECT_EQ(keys[0].usage.clients, expected);
        EXPECT_EQ(keys[0].usage.last_used_at, stamp);
    }
}

TEST(ClientKeyStore, CountersSaturate) {
    std::vector<ClientKey> keys{key("a", "alpha")};
    ASSERT_TRUE(record_client_key_tokens(keys, "alpha", "cli", "ip", 10, at(0s)));
    ASSERT_TRUE(record_client_key_tokens(keys, "alpha", "cli", "ip", std::numeric_limits<std::uint64_t>::max(), at(1s)));
    EXPECT_EQ(keys[0].usage.total_tokens, 18446744073709551615ull);
    EXPECT_EQ(keys[0].usage.clients[0].total_tokens, 18446744073709551615ull);
    keys[0].usage.request_count = std::numeric_limits<std::uint64_t>::max();
    ASSERT_TRUE(record_client_key_request(keys, "alpha", "cli", "ip", at(2s)));
    EXPECT_EQ(keys[0].usage.request_count, 18446744073709551615ull);
}

// A series of counts through ClientKeyCounter leaves the list that counting them one by one
// leaves, over generated series (fixed seed): runs on one client, clients taking turns, full
// client lists, stored stamps later than the counts or tied with them, times that go back or
// fall before the epoch, tokens of zero and near the top, keys that differ by blanks only.
TEST(ClientKeyStore, CounterLeavesTheListOfCountsOneByOne) {
    std::mt19937_64 rng(76);
    auto pick = [&](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
    const std::vector<std::string> texts = {"alpha", " alpha ", "beta", "gamma", "none"};
    const std::vector<std::string> labels = {"cli", "web", "c0", "c1", "c31"};
    const std::vector<std::string> ips = {"127.0.0.1", "10.0.0.2"};
    const std::vector<std::string> stamps = {"2026-01-01T00:00:05+00:00", "2026-01-01T00:00:05.5+00:00",
                                             "2099-01-01T00:00:00+00:00", "", "garbage"};
    for (int round = 0; round < 400; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        std::vector<ClientKey> start{key("a", "alpha"), key("b", "beta"), key("g", " gamma")};
        for (auto& k : start) {
            const std::size_t stored = pick(4) == 0 ? 30 + pick(5) : pick(4);
            for (std::size_t i = 0; i < stored; ++i)
                k.usage.clients.push_back(ClientUsage{"c" + std::to_string(i), ips[pick(2)], pick(3), pick(3),
                                                      stamps[pick(stamps.size())]});
            if (pick(2)) k.usage.last_used_at = stamps[pick(stamps.size())];
        }
        std::vector<ClientKey> one_by_one = start;
        std::vector<ClientKey> folded = start;
        {
            ClientKeyCounter counter(folded);
            std::int64_t ms = pick(8) == 0 ? -1'767'225'601'000 : 0;
            std::size_t who = pick(texts.size() * labels.size() * ips.size());
            const std::size_t counts = 1 + pick(60);
            for (std::size_t i = 0; i < counts; ++i) {
                if (pick(5) == 0) who = pick(texts.size() * labels.size() * ips.size());
                const std::string& text = texts[who % texts.size()];
                const std::string& label = labels[(who / texts.size()) % labels.size()];
                const std::string& ip = ips[who / (texts.size() * labels.size())];
                const std::size_t step = pick(10);
                ms += step == 0 ? -static_cast<std::int64_t>(pick(3000)) : step < 3 ? 0 : static_cast<std::int64_t>(pick(1500));
                const UtcTime now = at(std::chrono::milliseconds(ms) + std::chrono::nanoseconds(pick(3) == 0 ? pick(999) : 0));
                if (pick(2)) {
                    record_client_key_request(one_by_one, text, label, ip, now);
                    counter.request(who, text, label, ip, now);
                } else {
                    const std::uint64_t n = pick(6) == 0 ? std::numeric_limits<std::uint64_t>::max() - pick(3) : pick(3) * 7;
                    record_client_key_tokens(one_by_one, text, label, ip, n, now);
                    counter.tokens(who, text, label, ip, n, now);
                }
            }
        }
        ASSERT_EQ(folded, one_by_one);
    }
}

TEST(ClientKeyStore, TimeTextUsesNumericOffset) {
    EXPECT_EQ(client_time_text(at(0s)), "2026-01-01T00:00:00+00:00");
    EXPECT_EQ(client_time_text(at(123ms)), "2026-01-01T00:00:00.123+00:00");
    EXPECT_EQ(client_time_text(at(123456ns)), "2026-01-01T00:00:00.000123456+00:00");
}

class ClientKeyStoreFile : public testing::ScratchFolder {};

TEST_F(ClientKeyStoreFile, EmptyStoreYieldsOneDefaultKey) {
    auto f = load_client_keys(folder);
    EXPECT_TRUE(f.keys.empty());
    EXPECT_TRUE(ensure_primary_client_key(f.keys, ""));
    ASSERT_EQ(f.keys.size(), 1u);
    EXPECT_EQ(f.keys[0].id, "local");
    EXPECT_EQ(f.keys[0].name, "默认");
    EXPECT_EQ(f.keys[0].key, "mint-proxy-tok");
    EXPECT_TRUE(f.keys[0].enabled);
    EXPECT_TRUE(f.keys[0].primary);

    ASSERT_TRUE(save_client_keys(folder, f));
    const std::string text = slurp(folder / "client-keys.json");
    EXPECT_TRUE(text.starts_with("{\n  \"version\": 1,\n  \"keys\": [\n"));
    EXPECT_EQ(text.find("keyMasked"), std::string::npos);
    EXPECT_EQ(load_client_keys(folder), f);
    EXPECT_EQ(names(), std::vector<std::string>{"client-keys.json"});
}

TEST_F(ClientKeyStoreFile, BrokenFileLoadsEmptyAndIsKeptAside) {
    put(folder / "client-keys.json", R"({"keys":[{"name":"no key"}]})");
    auto f = load_client_keys(folder);
    EXPECT_TRUE(f.keys.empty());
    ensure_primary_client_key(f.keys, "tok");
    ASSERT_TRUE(save_client_keys(folder, f));
    auto all = names();
    ASSERT_EQ(all.size(), 2u);
    EXPECT_TRUE(all[1].starts_with("client-keys.json.corrupt-"));
}

}  // namespace
}  // namespace vorn::routing
