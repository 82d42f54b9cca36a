#include <gtest/gtest.h>

#include <vector>

#include "core/time/clock.hpp"
#include "gateway/attempt_list.hpp"

namespace gw = vorn::gateway;
namespace routing = vorn::routing;
using namespace std::chrono_literals;

namespace {

// The eleven models with loopback stand-ins for the five free gateways.
const std::vector<gw::FreeRoute> kTable = {
    {"http://127.0.0.1:9/a/api/gateway", "kilo-auto/free"},
    {"http://127.0.0.1:9/a/api/gateway", "baidu/ernie-5.5-flash-preview:free"},
    {"http://127.0.0.1:9/a/api/gateway", "nvidia/nemotron-3-ultra-550b-a55b:free"},
    {"http://127.0.0.1:9/a/api/gateway", "nvidia/nemotron-3-nano-omni-30b-a3b-reasoning:free"},
    {"http://127.0.0.1:9/b/api", "nvidia/nemotron-3.5-bolt"},
    {"http://127.0.0.1:9/b/api", "nvidia/nemotron-3-ultra-550b"},
    {"http://127.0.0.1:9/b/api", "nvidia/muse-glimmer-30b"},
    {"http://127.0.0.1:9/c", "default"},
    {"http://127.0.0.1:9/d", "auto/free"},
    {"http://127.0.0.1:9/e/openai", "openai-fast"},
    {"http://127.0.0.1:9/e/openai", "openai"},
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

TEST(Attempt, FreeRouteTestIgnoresAsciiCase) {
    EXPECT_TRUE(gw::is_free_route(plain("VORN-FREE")));
    EXPECT_TRUE(gw::is_free_route(plain("vorn-zen-free")));
    auto by_vendor = plain("x");
    by_vendor.provider = "Vorn-Free";
    EXPECT_TRUE(gw::is_free_route(by_vendor));
    auto legacy_vendor = plain("x");
    legacy_vendor.provider = "vorn-zen-free";
    EXPECT_FALSE(gw::is_free_route(legacy_vendor));
    EXPECT_FALSE(gw::is_free_route(plain("free")));
}

TEST(Attempt, ExpandedFreeRouteGivesItselfThenTheOtherRows) {
    const auto list = gw::build_attempt_list(std::vector{free_route(" AUTO/free ")}, true, kTable);
    ASSERT_EQ(list.size(), 11u);
    std::vector<std::string> want = {"auto/free"};
    for (std::size_t i = 0; i < kTable.size(); ++i)
        if (i != 8) want.push_back(kTable[i].model);
    EXPECT_EQ(models(list), want);
    for (const auto& p : list) {
        EXPECT_EQ(p.protocol, routing::ProviderProtocol::OpenAi);
        EXPECT_FALSE(p.auto_adapt_base_url);
        EXPECT_EQ(p.model_alias, "orvel");
        EXPECT_EQ(p.api_key, "");  // the stale key of the record is never sent
    }
    EXPECT_EQ(list[0].base_url, "http://127.0.0.1:9/d");
    EXPECT_EQ(list[8].base_url, "http://127.0.0.1:9/c");  // row 8 of the table, "default"
}

TEST(Attempt, UnknownFreeModelFallsBackToTheFirstRow) {
    const auto list = gw::expand_candidate(free_route("no-such-model"), true, kTable);
    std::vector<std::string> want;
    for (const auto& r : kTable) want.push_back(r.model);
    EXPECT_EQ(models(list), want);
    EXPECT_EQ(list[0].base_url, kTable[0].base_url);
}

TEST(Attempt, KeyedGatewayGetsItsStandInKey) {
    const auto list = gw::expand_candidate(free_route("default"), false, kTable);
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].api_key, "unused");
    EXPECT_EQ(list[0].base_url, "http://127.0.0.1:9/c");
}

TEST(Attempt, WithoutExpansionEveryCandidateIsOneAttempt) {
    const std::vector candidates = {plain("a"), free_route("openai"), plain("b")};
    const auto list = gw::build_attempt_list(candidates, false, kTable);
    EXPECT_EQ(models(list), (std::vector<std::string>{"m", "openai", "m"}));
    EXPECT_EQ(list[0], candidates[0]);  // ordinary candidates are copied unchanged
    // Plain candidates never expand, even with expansion on.
    EXPECT_EQ(gw::build_attempt_list(std::vector{plain("a"), plain("b")}, true, kTable).size(), 2u);
}

TEST(Attempt, CooldownKeys) {
    auto f1 = gw::expand_candidate(free_route("openai"), false, kTable)[0];
    auto f2 = gw::expand_candidate(free_route("openai-fast"), false, kTable)[0];
    EXPECT_EQ(gw::cooldown_key(f1), "vorn-free|http://127.0.0.1:9/e/openai|openai");
    EXPECT_NE(gw::cooldown_key(f1), gw::cooldown_key(f2));
    EXPECT_EQ(gw::cooldown_key(plain("p1", "x")), gw::cooldown_key(plain("p1", "y")));
    EXPECT_EQ(gw::cooldown_key(plain("p1")), "p1");
}

TEST(Attempt, CooldownExpiresExactlyAtThirtySeconds) {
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

TEST(Attempt, CooldownRestartAndClear) {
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
