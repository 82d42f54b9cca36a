// Usage persistence: client-key usage reaches client-keys.json within one 20-second cycle (on
// a manual clock), an idle gateway writes nothing, a stop flushes, a failed write is retried.

#include <gtest/gtest.h>

#include <filesystem>

#include "core/fs/files.hpp"
#include "core/json/parse.hpp"
#include "core/log/capture.hpp"
#include "core/time/clock.hpp"
#include "gateway/services/notify.hpp"
#include "gateway/server/server.hpp"
#include "gateway/accounting/usage_persistence.hpp"
#include "routing/stores/key_pool_store.hpp"
#include "support/gateway_fixture.hpp"
#include "support/service_clock.hpp"

namespace gw = vorn::gateway;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using vorn::core::time::ManualClock;
using vorn::test::GatewayFixture;

namespace {

constexpr std::string_view client_key_text = "ck-usage-0123456789";

// A gateway with one client key (a request through its notify route is
// counted on the key it presents); the usage loop runs on a manual clock.
struct UsageGateway {
    UsageGateway() {
        vorn::routing::ClientKeysFile keys = gw::client_keys_snapshot(g.state);
        vorn::routing::ClientKey k;
        k.id = "ck1";
        k.name = "usage";
        k.key = std::string(client_key_text);
        keys.keys.push_back(k);
        EXPECT_TRUE(g.runtime.block_on(gw::store_client_keys(g.state, keys)).has_value());
        EXPECT_TRUE(g.start().has_value());
        loop = gw::start_usage_persistence(g.state, clock);
    }
    ~UsageGateway() {
        if (loop) loop->stop_and_wait();
    }

    fs::path keys_file() const { return g.home.config_dir() / "client-keys.json"; }

    // requestCount of the key in client-keys.json (-1 when the file or the key is missing).
    long long stored_count() const {
        auto text = vorn::core::fs::read_file(keys_file());
        if (!text) return -1;
        auto doc = vorn::core::json::parse(*text);
        if (!doc) return -1;
        for (const auto& k : doc->find("keys")->as_array())
            if (k.find("id")->as_string() == "ck1")
                return static_cast<long long>(*k.pointer("/usage/requestCount")->as_u64());
        return -1;
    }

    void request_with_key() {
        auto a = g.send("POST", "/v1/_vorn/notify", {{"x-api-key", std::string(client_key_text)}}, "{}");
        EXPECT_EQ(a.status, 503) << a.body;  // notify is off; the key is counted before that
    }

    ManualClock clock;
    GatewayFixture g;
    std::shared_ptr<gw::ServiceLoop> loop;
};

TEST(UsagePersistence, ClientKeyCountReachesTheFileWithinOneCycle) {
    UsageGateway u;
    ASSERT_EQ(u.stored_count(), 0);
    u.request_with_key();
    u.request_with_key();
    EXPECT_TRUE(u.g.state->stores.client_keys_dirty.load());
    EXPECT_EQ(u.stored_count(), 0);  // nothing is written before the cycle

    ASSERT_TRUE(vorn::test::run_cycle(*u.loop, u.clock, gw::usage_save_interval));
    EXPECT_EQ(u.stored_count(), 2);
    EXPECT_FALSE(u.g.state->stores.client_keys_dirty.load());
}

TEST(UsagePersistence, IdleGatewayWritesNothing) {
    UsageGateway u;
    auto pools = u.g.home.config_dir() / "api-key-pools.json";
    auto before = fs::last_write_time(u.keys_file());
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(vorn::test::run_cycle(*u.loop, u.clock, gw::usage_save_interval));
    EXPECT_EQ(fs::last_write_time(u.keys_file()), before);
    EXPECT_FALSE(fs::exists(pools));
    // A cycle that does not complete the sleep writes nothing either.
    u.request_with_key();
    u.clock.advance(gw::usage_save_interval - 1s);
    std::this_thread::sleep_for(30ms);
    EXPECT_EQ(u.stored_count(), 0);
}

TEST(UsagePersistence, StoppingTheServerFlushesPendingUsage) {
    UsageGateway u;
    u.request_with_key();
    EXPECT_EQ(u.stored_count(), 0);
    u.g.stop();
    EXPECT_EQ(u.stored_count(), 1);
    EXPECT_FALSE(u.g.state->stores.client_keys_dirty.load());
}

TEST(UsagePersistence, PoolUsageIsWrittenAndExplicitSaveClearsTheFlag) {
    UsageGateway u;
    vorn::routing::ApiKeyPoolsFile pools;
    vorn::routing::ApiKeyPool pool;
    pool.id = "p1";
    pool.name = "pool";
    pool.provider_id = "prov";
    vorn::routing::ApiKeyEntry entry;
    entry.id = "e1";
    entry.key = "sk-pool-key-1";
    pool.keys.push_back(entry);
    pools.pools.push_back(pool);
    ASSERT_TRUE(u.g.runtime.block_on(gw::store_key_pools(u.g.state, pools)).has_value());
    auto file = u.g.home.config_dir() / "api-key-pools.json";
    auto before = fs::last_write_time(file);

    u.g.state->stores.key_pools.update(
        [](vorn::routing::ApiKeyPoolsFile& f) { vorn::routing::record_pool_key_request(f.pools, "prov", "sk-pool-key-1"); });
    u.g.state->stores.key_pools_dirty = true;
    ASSERT_TRUE(vorn::test::run_cycle(*u.loop, u.clock, gw::usage_save_interval));
    auto doc = vorn::core::json::parse(vorn::core::fs::read_file(file).value()).value();
    EXPECT_EQ(*doc.pointer("/pools/0/keys/0/usage/requestCount")->as_u64(), 1u);

    // An explicit save clears the flag: the next cycle leaves the file alone.
    u.g.state->stores.key_pools_dirty = true;
    ASSERT_TRUE(u.g.runtime.block_on(gw::store_key_pools(u.g.state, gw::key_pools_snapshot(u.g.state))).has_value());
    before = fs::last_write_time(file);
    ASSERT_TRUE(vorn::test::run_cycle(*u.loop, u.clock, gw::usage_save_interval));
    EXPECT_EQ(fs::last_write_time(file), before);
}

TEST(UsagePersistence, FailedWriteWarnsAndKeepsTheFlag) {
    UsageGateway u;
    vorn::core::log::CaptureSink capture;
    u.request_with_key();
    // A folder where the file belongs makes the write fail.
    fs::remove(u.keys_file());
    fs::create_directory(u.keys_file());
    ASSERT_TRUE(vorn::test::run_cycle(*u.loop, u.clock, gw::usage_save_interval));
    auto warns = capture.find(vorn::core::log::Level::Warn, "保存入站密钥用量失败");
    ASSERT_EQ(warns.size(), 1u);
    EXPECT_NE(warns[0].field("error"), nullptr);
    EXPECT_TRUE(u.g.state->stores.client_keys_dirty.load());

    fs::remove(u.keys_file());
    ASSERT_TRUE(vorn::test::run_cycle(*u.loop, u.clock, gw::usage_save_interval));
    EXPECT_EQ(u.stored_count(), 1);
    EXPECT_EQ(capture.find(vorn::core::log::Level::Warn, "保存入站密钥用量失败").size(), 1u);
}

}  // namespace
