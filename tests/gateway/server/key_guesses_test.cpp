// The per-peer count of wrong keys: the lock-free hint that a peer has something on record must
// go back to "nothing" whenever the record goes, or every request of that peer (and of the
// peers sharing its slot) would take the lock for good.

#include <gtest/gtest.h>

#include <string>

#include "gateway/server/key_guesses.hpp"

namespace gw = vorn::gateway;
using namespace std::chrono_literals;

namespace {

TEST(KeyGuesses, TheRecordHintFollowsTheRecord) {
    const vorn::core::time::Instant t0{};
    struct Row {
        const char* name;
        void (*forget)(gw::KeyGuesses&, vorn::core::time::Instant);
    };
    const Row rows[] = {
        {"a success", [](gw::KeyGuesses& g, vorn::core::time::Instant) { g.succeeded("10.0.0.5"); }},
        {"the window passing, seen by a check",
         [](gw::KeyGuesses& g, vorn::core::time::Instant t) { EXPECT_FALSE(g.locked("10.0.0.5", t + 600s)); }},
        {"the window passing, seen by another failure",
         [](gw::KeyGuesses& g, vorn::core::time::Instant t) {
             EXPECT_EQ(g.failed("10.0.0.5", t + 600s).failures, 1u);
             g.succeeded("10.0.0.5");
         }},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        gw::KeyGuesses guesses(3, 600s);
        EXPECT_FALSE(guesses.on_record("10.0.0.5"));
        EXPECT_EQ(guesses.failed("10.0.0.5", t0).failures, 1u);
        EXPECT_TRUE(guesses.on_record("10.0.0.5"));
        row.forget(guesses, t0);
        EXPECT_FALSE(guesses.on_record("10.0.0.5"));
    }
}

TEST(KeyGuesses, TheFailureAtTheLimitLocksOnceAndStalePeersAreSwept) {
    const vorn::core::time::Instant t0{};
    gw::KeyGuesses guesses(3, 600s);
    EXPECT_FALSE(guesses.failed("a", t0).locks);
    EXPECT_FALSE(guesses.failed("a", t0 + 100s).locks);
    auto third = guesses.failed("a", t0 + 200s);
    ASSERT_TRUE(third.locks);
    EXPECT_EQ(*third.locks, 400s);  // until the first failure leaves the window
    EXPECT_EQ(guesses.locked("a", t0 + 200s), 400s);
    EXPECT_FALSE(guesses.locked("b", t0 + 200s));
    // A failure counted while locked (two requests at once) keeps the peer locked, without a second lock.
    EXPECT_FALSE(guesses.failed("a", t0 + 201s).locks);
    // The oldest kept failure leaving the window frees one try; the next failure locks again.
    EXPECT_FALSE(guesses.locked("a", t0 + 700s));
    EXPECT_TRUE(guesses.failed("a", t0 + 700s).locks);

    // Many peers with one old failure each: a later failure drops them all ("a" too), hints
    // included; once the last peer succeeds nothing is on record.
    for (int i = 0; i < 1100; ++i) guesses.failed("10.1." + std::to_string(i / 256) + "." + std::to_string(i % 256), t0);
    guesses.failed("c", t0 + 2000s);
    guesses.succeeded("c");
    EXPECT_FALSE(guesses.on_record("a"));
    for (int i = 0; i < 1100; ++i)
        EXPECT_FALSE(guesses.on_record("10.1." + std::to_string(i / 256) + "." + std::to_string(i % 256))) << i;
}

}  // namespace

namespace {

// The name a peer's failures are counted under: one per IPv6 /64, an IPv4-mapped address as its
// IPv4 address, this machine as one peer.
TEST(KeyGuesses, PeersAreCountedByTheirNetwork) {
    struct Row {
        bool loopback;
        const char* address;
        const char* counted;
    };
    const Row rows[] = {
        {false, "10.0.0.5", "10.0.0.5"},
        {false, "2001:db8:1:2::a", "2001:db8:1:2::/64"},
        {false, "2001:db8:1:2:ffff:eeee:dddd:cccc", "2001:db8:1:2::/64"},
        {false, "2001:0DB8:0001:0002:0000:0000:0000:0001", "2001:db8:1:2::/64"},
        {false, "[2001:db8:1:2::a]", "2001:db8:1:2::/64"},
        {false, "fe80::1%eth0", "fe80::/64"},
        {false, "2001:db8:1:3::a", "2001:db8:1:3::/64"},
        {false, "::ffff:10.0.0.5", "10.0.0.5"},
        {false, "::ffff:a00:5", "10.0.0.5"},
        {true, "127.0.0.1", "loopback"},
        {true, "::1", "loopback"},
        {false, "not an address", "not an address"},
        {false, "1:2:3", "1:2:3"},
    };
    for (const auto& row : rows) EXPECT_EQ(gw::KeyGuesses::counted_as(row.loopback, row.address), row.counted) << row.address;
}

}  // namespace
