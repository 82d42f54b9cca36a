// Member ordering by mode; health is given as a map and the clock as an instant.

#include <gtest/gtest.h>

#include "routing/strategy/member_order.hpp"

namespace r = vorn::routing;
using namespace std::chrono_literals;

namespace {

// Checks the order in which a box's members are tried, for each mode. Members are built as m1, m2
// and so on, ordered by order_strategy_members, then turned back into their list numbers, so
// expectations read as plain integer lists. The sequence number drives the rotation and the
// weighted draw, while health and the clock are arguments, which makes the results repeatable. The
// order() helper fixes the clock at this instant; tests that need time to pass call the function
// directly with a later one.
const r::MonotonicInstant t0{std::chrono::hours(1000)};

// Each pair is weight, then priority. The provider is "p" throughout, so the health keys below
// differ in the model name alone.
std::vector<r::StrategyMember> members(std::initializer_list<std::pair<std::uint32_t, std::uint32_t>> wp) {
    std::vector<r::StrategyMember> out;
    int i = 0;
    for (auto [w, p] : wp) out.push_back({"p", "m" + std::to_string(++i), w, p});
    return out;
}

// The 1-based list positions of `ordered` within the model names "m1".."mN".
std::vector<int> positions(const std::vector<r::StrategyMember>& ordered) {
    std::vector<int> out;
    // Dropping the leading m and parsing the rest also handles two-digit names such as m12.
    for (const auto& m : ordered) out.push_back(std::stoi(m.model_name.substr(1)));
    return out;
}

std::vector<int> order(const std::vector<r::StrategyMember>& ms, r::StrategyMode mode, std::uint64_t seq,
                       const r::MemberHealthMap& health = {}, std::optional<std::uint64_t> threshold = std::nullopt) {
    return positions(r::order_strategy_members("b", ms, mode, threshold, health, seq, t0));
}

TEST(StrategyOrder, PriorityAndRoundRobin) {
    // The lowest number goes first and ties keep list order: priorities 2, 1, 1 give m2, m3, m1.
    EXPECT_EQ(order(members({{1, 2}, {1, 1}, {1, 1}}), r::StrategyMode::Priority, 1), (std::vector<int>{2, 3, 1}));
    auto three = members({{1, 1}, {1, 1}, {1, 1}});
    // The start index is the sequence number modulo the member count: 1 starts at m2, 2 at m3, 3
    // wraps to m1 and 4 is m2 again. The rest follow in a circle, so sequence 2 gives 3, 1, 2.
    const std::vector<int> firsts{2, 3, 1, 2};
    for (std::uint64_t s = 1; s <= 4; ++s)
        EXPECT_EQ(order(three, r::StrategyMode::RoundRobin, s).front(), firsts[s - 1]) << s;
    EXPECT_EQ(order(three, r::StrategyMode::RoundRobin, 2), (std::vector<int>{3, 1, 2}));
    for (auto mode : {r::StrategyMode::Priority, r::StrategyMode::RoundRobin, r::StrategyMode::Weighted,
                      r::StrategyMode::SpeedThreshold})
        EXPECT_TRUE(order({}, mode, 1).empty());
}

TEST(StrategyOrder, WeightedFollowsTheGenerator) {
    // Rows worked out by hand from the generator.
    struct Row {
        std::vector<r::StrategyMember> ms;
        std::uint64_t seq;
        std::vector<int> want;
    };
    // The same weights give different orders as the sequence number changes. Members of weight 0
    // are left out entirely, so two of them give an empty result instead of a fallback order.
    const Row rows[] = {
        {members({{1, 1}, {1, 1}}), 1, {1, 2}},
        {members({{1, 1}, {1, 1}}), 2, {2, 1}},
        {members({{1, 1}, {2, 1}, {3, 1}}), 1, {3, 2, 1}},
        {members({{1, 1}, {2, 1}, {3, 1}}), 2, {2, 1, 3}},
        {members({{1, 1}, {2, 1}, {3, 1}}), 3, {1, 3, 2}},
        {members({{7, 1}}), 9, {1}},
        {members({{0, 1}, {0, 1}}), 1, {}},
    };
    for (const auto& row : rows) EXPECT_EQ(order(row.ms, r::StrategyMode::Weighted, row.seq), row.want) << row.seq;
    auto zero_first = members({{0, 1}, {5, 1}});
    // Fifty sequence numbers show that the weight 0 member is never drawn, even though it is
    // listed first.
    for (std::uint64_t s = 0; s < 50; ++s) EXPECT_EQ(order(zero_first, r::StrategyMode::Weighted, s), (std::vector<int>{2}));
    // Pins one step of the generator by itself, so a changed constant is caught apart from the
    // drawing logic.
    EXPECT_EQ(r::weighted_step(0), 1442695040888963407ULL);
}

TEST(StrategyOrder, SpeedThreshold) {
    auto ms = members({{1, 1}, {1, 1}, {1, 1}});
    r::MemberHealthMap health;
    r::record_member_success(health, r::member_health_key("b", "p", "m1"), 800);
    r::record_member_success(health, r::member_health_key("b", "p", "m2"), 300);
    // m2 at 300 is within 500, m3 has no measurement and follows the measured candidates, and m1
    // at 800 is deferred to the end.
    EXPECT_EQ(order(ms, r::StrategyMode::SpeedThreshold, 1, health, 500), (std::vector<int>{2, 3, 1}));
    // Equal to the threshold is a candidate; without a threshold nobody is deferred for speed.
    EXPECT_EQ(order(ms, r::StrategyMode::SpeedThreshold, 1, health, 800), (std::vector<int>{2, 1, 3}));
    EXPECT_EQ(order(ms, r::StrategyMode::SpeedThreshold, 1, health), (std::vector<int>{2, 1, 3}));

    // Everyone cooling down: priority order. A cooldown that has ended makes a candidate again.
    auto prio = members({{1, 3}, {1, 1}, {1, 2}});
    r::MemberHealthMap cool;
    for (const char* m : {"m1", "m2", "m3"})
        r::record_member_failure(cool, r::member_health_key("b", "p", m), "x", 1000, t0);
    // The clock is still t0, before the cooldowns end, so priorities 3, 1, 2 decide: m2, m3, m1.
    EXPECT_EQ(order(prio, r::StrategyMode::SpeedThreshold, 1, cool, 500), (std::vector<int>{2, 3, 1}));
    // The clock stands exactly at the cooldown end, which already counts as over. With no
    // latencies known, candidates keep list order, not priority order.
    auto later = r::order_strategy_members("b", prio, r::StrategyMode::SpeedThreshold, 500, cool, 1, t0 + 1000ms);
    EXPECT_EQ(positions(later), (std::vector<int>{1, 2, 3}));
    // A member past its cooldown sorts by its last latency.
    r::record_member_success(cool, r::member_health_key("b", "p", "m3"), 10);
    r::record_member_failure(cool, r::member_health_key("b", "p", "m3"), "y", 5, t0);
    later = r::order_strategy_members("b", prio, r::StrategyMode::SpeedThreshold, 500, cool, 1, t0 + 1000ms);
    EXPECT_EQ(positions(later), (std::vector<int>{3, 1, 2}));

    // Cooling members keep their place in the other modes.
    EXPECT_EQ(order(prio, r::StrategyMode::Priority, 1, cool), (std::vector<int>{2, 3, 1}));
}

TEST(StrategyOrder, CutToEight) {
    std::vector<r::StrategyMember> twelve;
    for (int i = 1; i <= 12; ++i) twelve.push_back({"p", "m" + std::to_string(i), 1, 1});
    for (auto mode : {r::StrategyMode::Priority, r::StrategyMode::RoundRobin, r::StrategyMode::Weighted,
                      r::StrategyMode::SpeedThreshold}) {
        auto got = order(twelve, mode, 3);
        EXPECT_EQ(got.size(), 8u);
        // With equal priorities and no health data these two modes keep list order, so the cut
        // drops m9 to m12. For the other two just the size is checked.
        if (mode == r::StrategyMode::Priority || mode == r::StrategyMode::SpeedThreshold) {
            EXPECT_EQ(got, (std::vector<int>{1, 2, 3, 4, 5, 6, 7, 8}));
        }
    }
}

}  // namespace
