// Member health: successes, failures, cooldowns and the failure counter's ceiling.

#include <limits>

#include <gtest/gtest.h>

#include "routing/strategy/member_health.hpp"

namespace r = vorn::routing;
using namespace std::chrono_literals;

namespace {

const r::MonotonicInstant t0{std::chrono::hours(1000)};

TEST(StrategyHealth, FailuresAndCooldowns) {
    r::MemberHealthMap h;
    const std::string key = r::member_health_key("box", "p1", "m");
    EXPECT_EQ(key, "box::p1::m");
    EXPECT_EQ(r::member_health(h, key), r::MemberHealth{});

    r::record_member_success(h, key, 120);
    r::record_member_failure(h, key, "boom", 0, t0);
    auto s = r::member_health(h, key);
    EXPECT_EQ(s.cooldown_end, t0 + 1ms);
    EXPECT_EQ(s.latency_ms, 120u);
    EXPECT_EQ(s.last_error, "boom");

    r::record_member_failure(h, key, "a", 5000, t0);
    r::record_member_failure(h, key, "b", std::nullopt, t0 + 10ms);
    s = r::member_health(h, key);
    EXPECT_EQ(s.cooldown_end, t0 + 5000ms);  // kept from the earlier failure
    EXPECT_EQ(s.consecutive_failures, 3u);
    EXPECT_EQ(s.last_error, "b");

    r::record_member_success(h, key, 90);
    s = r::member_health(h, key);
    EXPECT_EQ(s.consecutive_failures, 0u);
    EXPECT_FALSE(s.last_error.has_value());
    EXPECT_FALSE(s.cooldown_end.has_value());
    EXPECT_EQ(s.latency_ms, 90u);

    // The counter stops at its largest value; a huge cooldown stays within the clock's range.
    h[key].consecutive_failures = std::numeric_limits<std::uint32_t>::max();
    r::record_member_failure(h, key, "x", std::numeric_limits<std::uint64_t>::max(), t0);
    EXPECT_EQ(h[key].consecutive_failures, std::numeric_limits<std::uint32_t>::max());
    EXPECT_GT(*h[key].cooldown_end, t0);
}

}  // namespace
