#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <vector>

#include "core/time/clock.hpp"
#include "gateway/paths/attempt/attempt_list.hpp"
#include "routing/settings/free_routes.hpp"

namespace gw = vorn::gateway;
namespace routing = vorn::routing;
using namespace std::chrono_literals;

namespace {

// The free gateways pointed at loopback names for every test here (nothing is sent).
class Attempt : public testing::Test {
protected:
    void SetUp() override {
        const char* old = std::getenv("VORN_FREE_ROUTE_ORIGINS");
        if (old) saved_ = old;
        setenv("VORN_FREE_ROUTE_ORIGINS",
               "http://free-a.localhost:9,http://free-b.localhost:9,http://free-c.localhost:9,"
               "http://free-d.localhost:9,http://free-e.localhost:9",
               1);
        table_ = vorn::routing::settings::free_routes();
    }
    void TearDown() override {
        if (saved_) setenv("VORN_FREE_ROUTE_ORIGINS", saved_->c_str(), 1);
        else unsetenv("VORN_FREE_ROUTE_ORIGINS");
    }
    std::optional<std::string> saved_;
    std::vector<vorn::routing::settings::FreeRoute> table_;
};

routing::ProviderConfig plain(std::string id, std::string model = "m") {
    routing::ProviderConfig p;
    p.id = std::move(id);
    p.name = p.id;
    p.base_url = "http://127.0.0.1:9000/v1";
    p.api_key = "k1";
    p.model_name = std::move(model);
    p.enabled = true;
    return p;
}

routing::ProviderConfig free_route(std::string model) {
    routing::ProviderConfig p = plain("vorn-free", std::move(model));
    p.provider = "vorn-free";
    p.api_key = "stale";
    p.protocol = routing::ProviderProtocol::Anthropic;
    return p;
}

std::vector<std::string> models(const std::vector<routing::ProviderConfig>& list) {
    std::vector<std::string> out;
    for (const auto& p : list) out.push_back(p.model_name);
    return out;
}

TEST_F(Attempt, ExpandedFreeRouteGivesItselfThenTheOtherRows) {
    const auto list = gw::build_attempt_list(std::vector{free_route(" AUTO/free ")}, true);
    ASSERT_EQ(list.size(), table_.size());
    std::vector<std::string> want = {"auto/free"};
    for (std::size_t i = 0; i < table_.size(); ++i)
        if (i != 8) want.push_back(table_[i].model);
    EXPECT_EQ(models(list), want);
    for (std::size_t i = 0; i < list.size(); ++i) {
        const auto& p = list[i];
        EXPECT_EQ(p.protocol, routing::ProviderProtocol::OpenAi);
        EXPECT_FALSE(p.auto_adapt_base_url);
        EXPECT_EQ(p.model_alias, "orvel");
        // The stale key of the record is never sent; only gateway 3 gets its stand-in key.
        EXPECT_EQ(p.api_key, i == 8 ? "noauth" : "") << i;
    }
    EXPECT_EQ(list[0].base_url, "http://free-d.localhost:9");
    EXPECT_EQ(list[8].base_url, "http://free-c.localhost:9");  // row 8 of the table, "default"

    // Starting on gateway 3, its stand-in key does not travel to the other rows.
    const auto from_keyed = gw::build_attempt_list(std::vector{free_route("default")}, true);
    ASSERT_EQ(from_keyed.size(), table_.size());
    for (std::size_t i = 0; i < from_keyed.size(); ++i) EXPECT_EQ(from_keyed[i].api_key, i == 0 ? "noauth" : "") << i;
}

TEST_F(Attempt, UnknownFreeModelFallsBackToTheFirstRow) {
    const auto list = gw::expand_candidate(free_route("no-such-model"), true);
    std::vector<std::string> want;
    for (const auto& r : table_) want.push_back(r.model);
    EXPECT_EQ(models(list), want);
    EXPECT_EQ(list[0].base_url, table_[0].base_url);
}

TEST_F(Attempt, KeyedGatewayGetsItsStandInKey) {
    const auto list = gw::expand_candidate(free_route("default"), false);
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].api_key, vorn::routing::settings::free_route_placeholder_key);
    EXPECT_EQ(list[0].base_url, "http://free-c.localhost:9");
}

TEST_F(Attempt, WithoutExpansionEveryCandidateIsOneAttempt) {
    const std::vector candidates = {plain("a"), free_route("openai"), plain("b")};
    const auto list = gw::build_attempt_list(candidates, false);
    EXPECT_EQ(models(list), (std::vector<std::string>{"m", "openai", "m"}));
    EXPECT_EQ(list[0], candidates[0]);  // ordinary candidates are copied unchanged
    // Plain candidates never expand, even with expansion on.
    EXPECT_EQ(gw::build_attempt_list(std::vector{plain("a"), plain("b")}, true).size(), 2u);
}

TEST_F(Attempt, CooldownKeys) {
    auto f1 = gw::expand_candidate(free_route("openai"), false)[0];
    auto f2 = gw::expand_candidate(free_route("openai-fast"), false)[0];
    EXPECT_EQ(gw::cooldown_key(f1), "vorn-free|http://free-e.localhost:9/openai|openai");
    EXPECT_NE(gw::cooldown_key(f1), gw::cooldown_key(f2));
    EXPECT_EQ(gw::cooldown_key(plain("p1", "x")), gw::cooldown_key(plain("p1", "y")));
    EXPECT_EQ(gw::cooldown_key(plain("p1")), "p1");
}

TEST_F(Attempt, CooldownExpiresExactlyAtThirtySeconds) {
    vorn::core::time::ManualClock clock;
    gw::CooldownMap map;
    EXPECT_EQ(map.check("k", clock.steady_now()), std::nullopt);
    map.start("k", clock.steady_now());
    EXPECT_EQ(map.check("k", clock.steady_now()), std::chrono::nanoseconds(30s));
    clock.advance(12s + 250ms);
    EXPECT_EQ(map.check("k", clock.steady_now()), std::chrono::nanoseconds(17s + 750ms));
    clock.advance(17s + 750ms - 1ns);
    EXPECT_EQ(map.check("k", clock.steady_now()), std::chrono::nanoseconds(1));
    clock.advance(1ns);  // exactly 30 s
    EXPECT_EQ(map.check("k", clock.steady_now()), std::nullopt);
    EXPECT_TRUE(map.empty());  // the expired entry was removed
}

TEST_F(Attempt, CooldownRestartAndClear) {
    vorn::core::time::ManualClock clock;
    gw::CooldownMap map;
    map.start("k", clock.steady_now());
    clock.advance(20s);
    map.start("k", clock.steady_now());  // restarts the period
    EXPECT_EQ(map.check("k", clock.steady_now()), std::chrono::nanoseconds(30s));
    map.clear("other");
    EXPECT_EQ(map.size(), 1u);
    map.clear("k");
    EXPECT_EQ(map.check("k", clock.steady_now()), std::nullopt);
}

}  // namespace
