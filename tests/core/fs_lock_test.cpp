// The one file lock: exclusive between holders, released with its object, not inherited by
// children, created owner-only.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "core/fs/file_lock.hpp"
#include "core/process/run.hpp"
#include "support/temp_home.hpp"

namespace {

using vorn::core::fs::FileLock;
using namespace std::chrono_literals;

TEST(FileLock, ExcludesOtherHoldersUntilReleased) {
    vorn::test::TempHome home;
    const auto path = home.path() / "x.lock";
    auto first = FileLock::acquire(path);
    ASSERT_TRUE(first) << first.error().message;
    struct stat st;
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);

    auto second = FileLock::try_acquire(path);
    ASSERT_TRUE(second);
    EXPECT_FALSE(second->has_value());

    std::atomic<bool> got{false};
    std::thread waiter([&] {
        auto lock = FileLock::acquire(path);
        got = lock.has_value();
    });
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(got);
    first->release();
    waiter.join();
    EXPECT_TRUE(got);
    auto third = FileLock::try_acquire(path);
    ASSERT_TRUE(third);
    EXPECT_TRUE(third->has_value());
}

TEST(FileLock, ChildrenDoNotInheritIt) {
    vorn::test::TempHome home;
    const auto path = home.path() / "x.lock";
    auto lock = FileLock::acquire(path);
    ASSERT_TRUE(lock);
    // A child that outlives the release must not keep the lock held.
    vorn::core::process::RunOptions o;
    o.timeout = 10s;
    std::thread child([&] { (void)vorn::core::process::run({"sleep", "1"}, o); });
    std::this_thread::sleep_for(100ms);
    lock->release();
    auto again = FileLock::try_acquire(path);
    child.join();
    ASSERT_TRUE(again);
    EXPECT_TRUE(again->has_value());
}

TEST(FileLock, MissingFolderIsAnError) {
    vorn::test::TempHome home;
    auto lock = FileLock::acquire(home.path() / "none" / "x.lock");
    ASSERT_FALSE(lock);
    EXPECT_EQ(lock.error().message, "No such file or directory (os error 2)");
}

}  // namespace
