/*
 * Checks that raising the open-file limit moves the soft limit up to the wanted value or the hard
 * limit, whichever is lower, and does not lower it. The limits belong to the whole test process,
 * so the fixture saves and restores them; the tests lower just the soft one, since an unprivileged
 * process cannot raise a hard limit again.
 */
#include <gtest/gtest.h>
#include <sys/resource.h>

#include "core/process/limits.hpp"

namespace proc = vorn::core::process;

namespace {

// Keeps the open-file limit of the test process as it was.
class OpenFileLimit : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved_), 0); }
    void TearDown() override { setrlimit(RLIMIT_NOFILE, &saved_); }

    static rlim_t soft() {
        rlimit l{};
        getrlimit(RLIMIT_NOFILE, &l);
        return l.rlim_cur;
    }
    static void set_soft(rlim_t v) {
        rlimit l{};
        getrlimit(RLIMIT_NOFILE, &l);
        l.rlim_cur = v;
        ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &l), 0);
    }
    rlimit saved_{};
};

TEST_F(OpenFileLimit, RaisesTheSoftLimitWithinTheHardOne) {
    if (saved_.rlim_max != RLIM_INFINITY && saved_.rlim_max < 2048) GTEST_SKIP() << "hard limit too low";
    set_soft(256);
    auto r = proc::raise_open_file_limit(2048);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(*r, 2048u);
    EXPECT_EQ(soft(), 2048u);

    // A limit already high enough is left as it is.
    auto again = proc::raise_open_file_limit(1024);
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, 2048u);
    EXPECT_EQ(soft(), 2048u);
}

TEST_F(OpenFileLimit, StopsAtTheHardLimit) {
    if (saved_.rlim_max == RLIM_INFINITY) GTEST_SKIP() << "no hard limit";
    // setrlimit refuses a soft limit above the hard one, so a low hard limit serves as the
    // starting value itself.
    set_soft(saved_.rlim_max > 256 ? 256 : saved_.rlim_max);
    auto r = proc::raise_open_file_limit(static_cast<std::uint64_t>(saved_.rlim_max) + 1000);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(*r, static_cast<std::uint64_t>(saved_.rlim_max));
    EXPECT_EQ(soft(), saved_.rlim_max);
}

}  // namespace
