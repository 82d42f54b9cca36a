// The API key pool store: validation, merging, key selection, usage recording, the saved file.

#include <limits>

#include "core/record/record.hpp"
#include "core/text/utf8.hpp"
#include "routing/stores/key_pool_store.hpp"
#include "store_test_support.hpp"
#include "routing/records/key_pool_schema.hpp"

namespace vorn::routing {
namespace {

ApiKeyEntry entry(std::string id, std::string key, std::uint64_t requests = 0, bool enabled = true) {
    ApiKeyEntry e;
    e.id = std::move(id);
    e.key = std::move(key);
    e.enabled = enabled;
    e.usage.request_count = requests;
    return e;
}

ApiKeyPool pool(std::string id, std::string name, std::vector<ApiKeyEntry> keys = {entry("k1", "sk-1")},
                std::string provider = "prov") {
    return ApiKeyPool{std::move(id), std::move(name), std::move(provider), KeySelection::RoundRobin, std::move(keys)};
}

TEST(PoolStore, ValidationInOrder) {
    std::vector<ApiKeyPool> existing{pool("p1", " Team ")};
    struct Case {
        ApiKeyPool p;
        std::string message;  // empty: accepted
    } cases[] = {
        {pool("x", "  ", {}, " "), "池名称不能为空"},
        {pool("x", "n", {}, "  "), "API Key 池必须绑定一个 provider"},
        {pool("x", "n", {}), "API Key 池至少需要一个 key"},
        {pool("x", "n", {entry("a", "k"), entry("b", "   ")}), "第 2 个 key 不能为空"},
        {pool("x", "Team"), "池名称已存在: Team"},
        {pool("x", " Team "), "池名称已存在: Team"},
        {pool("x", "team"), ""},
        {pool("p1", "Team"), ""},
        {pool("x", "n", {entry("k1", "sk-1****abcd")}), "第 1 个 key 是脱敏显示的文本，请填写完整的 key"},
        {pool("p1", "n", {entry("new", "sk-1****abcd")}), "第 1 个 key 是脱敏显示的文本，请填写完整的 key"},
        {pool("p1", "n", {entry("k1", "sk-1****abcd")}), ""},
    };
    for (const auto& c : cases) {
        auto s = validate_api_key_pool(c.p, existing);
        if (c.message.empty()) EXPECT_TRUE(s) << c.p.name << ": " << s.error().message;
        else {
            ASSERT_FALSE(s) << c.message;
            EXPECT_EQ(s.error().message, c.message);
        }
    }
    EXPECT_TRUE(validate_api_key_pool(pool("x", "Team"), {}));
}

TEST(PoolStore, UpsertAssignsIdsTrimsAndKeepsStoredUsage) {
    std::vector<ApiKeyPool> pools;
    ApiKeyPool in = pool("  ", " Team ", {entry("", " sk-a "), entry(" ", "sk-b")}, " prov ");
    in.keys[0].usage.last_error = "  oops ";
    ApiKeyPool stored = upsert_api_key_pool(pools, in);
    ASSERT_EQ(pools.size(), 1u);
    EXPECT_EQ(stored.id.size(), 36u);
    EXPECT_EQ(stored.name, "Team");
    EXPECT_EQ(stored.provider_id, "prov");
    EXPECT_EQ(stored.keys[0].key, "sk-a");
    EXPECT_EQ(stored.keys[0].usage.last_error, "oops");
    EXPECT_EQ(stored.keys[0].id.size(), 36u);
    EXPECT_NE(stored.keys[0].id, stored.keys[1].id);

    // Usage recorded since, then the page saves the pool back with zeroed usage.
    pools[0].keys[0].usage = KeyUsage{57, 900, "rate limited"};
    pools[0].keys[0].quota = KeyQuota{10, 20};
    pools[0].keys[1].quota = KeyQuota{1, 2};
    upsert_api_key_pool(pools, pool("other", "Other"));

    ApiKeyPool again = stored;
    again.keys[0].usage = KeyUsage{};
    again.keys[0].quota.reset();               // no quota sent: the stored one stays
    again.keys[1].quota = KeyQuota{5, std::nullopt};  // a quota sent replaces it
    again.keys.push_back(entry("", "sk-c", 3));
    again.name = "Renamed";
    ApiKeyPool merged = upsert_api_key_pool(pools, again);
    ASSERT_EQ(pools.size(), 2u);
    EXPECT_EQ(pools[0].name, "Renamed");
    EXPECT_EQ(pools[1].name, "Other");
    EXPECT_EQ(merged.keys[0].usage, (KeyUsage{57, 900, "rate limited"}));
    EXPECT_EQ(merged.keys[0].quota, (KeyQuota{10, 20}));
    EXPECT_EQ(merged.keys[1].quota, (KeyQuota{5, std::nullopt}));
    EXPECT_EQ(merged.keys[2].usage.request_count, 3u);

    // Keys left out disappear with their usage.
    ApiKeyPool fewer = merged;
    fewer.keys.erase(fewer.keys.begin());
    upsert_api_key_pool(pools, fewer);
    EXPECT_EQ(pools[0].keys.size(), 2u);
    EXPECT_EQ(pools[0].keys[0].key, "sk-b");
}

TEST(PoolStore, SelectionRoundRobinAndLeastUsed) {
    RotationCounters counters;
    ApiKeyPool rr = pool("p", "n", {entry("a", "k1"), entry("b", "k2"), entry("c", "k3")});
    std::vector<std::string> got;
    for (int i = 0; i < 4; ++i) got.push_back(select_pool_key(rr, counters)->key);
    EXPECT_EQ(got, (std::vector<std::string>{"k1", "k2", "k3", "k1"}));
    RotationCounters restarted;
    EXPECT_EQ(select_pool_key(rr, restarted)->key, "k1");

    // The rotation follows the eligible keys.
    ApiKeyPool gaps = pool("g", "n", {entry("a", "k1"), entry("b", " ", 0), entry("c", "k3", 0, false), entry("d", "k4")});
    RotationCounters c2;
    EXPECT_EQ(select_pool_key(gaps, c2)->key, "k1");
    EXPECT_EQ(select_pool_key(gaps, c2)->key, "k4");
    EXPECT_EQ(select_pool_key(gaps, c2)->key, "k1");

    ApiKeyPool lu = pool("l", "n", {entry("a", "k1", 5), entry("b", "k2", 2), entry("c", "k3", 2)});
    lu.selection = KeySelection::LeastUsed;
    EXPECT_EQ(select_pool_key(lu, counters)->key, "k2");
    EXPECT_FALSE(counters.contains("l"));

    for (auto none : {pool("z", "n", {entry("a", "k1", 0, false)}), pool("z", "n", {entry("a", "  ")}), pool("z", "n", {})})
        EXPECT_FALSE(select_pool_key(none, counters));
}

TEST(PoolStore, UsageRecording) {
    std::vector<ApiKeyPool> pools{pool("p1", "first", {entry("a", "sk-a"), entry("b", "sk-b")}),
                                  pool("p2", "second", {entry("c", "sk-c")})};
    EXPECT_EQ(find_provider_pool(pools, "prov"), &pools[0]);
    EXPECT_EQ(find_provider_pool(pools, "PROV"), nullptr);

    EXPECT_TRUE(record_pool_key_request(pools, "prov", "  sk-b "));
    EXPECT_EQ(pools[0].keys[1].usage.request_count, 1u);
    EXPECT_FALSE(record_pool_key_request(pools, "prov", "sk-c")) << "only the first pool of a provider";
    EXPECT_FALSE(record_pool_key_request(pools, "other", "sk-a"));

    pools[0].keys[0].usage.total_tokens = std::numeric_limits<std::uint64_t>::max() - 5;
    EXPECT_TRUE(record_pool_key_tokens(pools, "prov", "sk-a", 100));
    EXPECT_EQ(pools[0].keys[0].usage.total_tokens, 18446744073709551615ull);
    pools[0].keys[0].usage.request_count = std::numeric_limits<std::uint64_t>::max();
    EXPECT_TRUE(record_pool_key_request(pools, "prov", "sk-a"));
    EXPECT_EQ(pools[0].keys[0].usage.request_count, 18446744073709551615ull);

    EXPECT_TRUE(record_pool_key_error(pools, "prov", "sk-a", "  x  "));
    EXPECT_EQ(pools[0].keys[0].usage.last_error, "x");
    std::string long_error;
    for (int i = 0; i < 1000; ++i) long_error += (i % 2 ? "错" : "e");
    EXPECT_TRUE(record_pool_key_error(pools, "prov", "sk-a", long_error));
    EXPECT_EQ(core::text::scalar_count(*pools[0].keys[0].usage.last_error), 300u);

    pools[0].keys[0].quota = KeyQuota{1, 2};
    reset_pool_key_usage(pools[0], std::string("b"));
    EXPECT_EQ(pools[0].keys[1].usage, KeyUsage{});
    EXPECT_NE(pools[0].keys[0].usage, KeyUsage{});
    reset_pool_key_usage(pools[0], std::string("unknown"));
    EXPECT_NE(pools[0].keys[0].usage, KeyUsage{});
    reset_pool_key_usage(pools[0], std::nullopt);
    EXPECT_EQ(pools[0].keys[0].usage, KeyUsage{});
    EXPECT_EQ(pools[0].keys[0].quota, (KeyQuota{1, 2}));
}

class PoolStoreFile : public testing::ScratchFolder {};

TEST_F(PoolStoreFile, SavedBytesAndNothingLeftBehind) {
    ApiKeyPoolsFile f{7, {pool("p1", "Team", {entry("k1", "sk-secret-1", 2)})}};
    f.pools[0].keys[0].quota = KeyQuota{100, std::nullopt};
    ASSERT_TRUE(save_api_key_pools(folder, f));
    EXPECT_EQ(slurp(folder / "api-key-pools.json"),
              "{\n"
              "  \"version\": 1,\n"
              "  \"pools\": [\n"
              "    {\n"
              "      \"id\": \"p1\",\n"
              "      \"name\": \"Team\",\n"
              "      \"providerId\": \"prov\",\n"
              "      \"selection\": \"roundRobin\",\n"
              "      \"keys\": [\n"
              "        {\n"
              "          \"id\": \"k1\",\n"
              "          \"key\": \"sk-secret-1\",\n"
              "          \"enabled\": true,\n"
              "          \"usage\": {\n"
              "            \"requestCount\": 2,\n"
              "            \"totalTokens\": 0,\n"
              "            \"lastError\": null\n"
              "          },\n"
              "          \"quota\": {\n"
              "            \"requestLimit\": 100,\n"
              "            \"tokenLimit\": null\n"
              "          }\n"
              "        }\n"
              "      ]\n"
              "    }\n"
              "  ]\n"
              "}");
    EXPECT_EQ(names(), std::vector<std::string>{"api-key-pools.json"});
    auto back = load_api_key_pools(folder);
    EXPECT_EQ(back.version, 1u);
    EXPECT_EQ(back.pools, f.pools);
}

TEST_F(PoolStoreFile, ZeroByteFileLoadsEmpty) {
    put(folder / "api-key-pools.json", "");
    auto f = load_api_key_pools(folder);
    EXPECT_EQ(f.version, 1u);
    EXPECT_TRUE(f.pools.empty());
}

// The page lists pools (keys masked), sends them back unchanged, and the file's keys stay.
TEST_F(PoolStoreFile, PageRoundTripKeepsKeysByteIdentical) {
    ApiKeyPoolsFile f{1, {pool("p1", "Team", {entry("k1", "sk-live-0123456789"), entry("k2", "短键"),
                                              entry("k3", "密钥一二三四五六七八九")}),
                          pool("p2", "Other", {entry("k4", "another-long-key")}, "prov2")}};
    ASSERT_TRUE(save_api_key_pools(folder, f));
    const std::string before = slurp(folder / "api-key-pools.json");

    auto listed = load_api_key_pools(folder);
    std::string page = core::record::write_json(api_key_pool_views(listed.pools));
    EXPECT_EQ(page.find("sk-live-0123456789"), std::string::npos);
    EXPECT_EQ(page.find("another-long-key"), std::string::npos);

    auto sent = core::record::read_json<std::vector<ApiKeyPool>>(page);
    ASSERT_TRUE(sent) << sent.error().message;
    for (auto& p : *sent) {
        ASSERT_TRUE(validate_api_key_pool(p, listed.pools));
        upsert_api_key_pool(listed.pools, p);
    }
    ASSERT_TRUE(save_api_key_pools(folder, listed));
    EXPECT_EQ(slurp(folder / "api-key-pools.json"), before);
}

}  // namespace
}  // namespace vorn::routing
