/*
 * Checks an exclusive lock on a file from two sides: other threads of this process try it through
 * FileLock, and another process tries it by running flock. A lock is given back by release() or
 * when its holder goes out of scope. Lock files sit in the test's temporary home.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "core/fs/file_lock.hpp"
#include "core/process/run.hpp"
#include "support/temp_home.hpp"

namespace fs = vorn::core::fs;
namespace process = vorn::core::process;
using namespace std::chrono_literals;

namespace {

class FileLockTest : public vorn::test::TempHomeTest {};

// Whether another process could take the lock now (util-linux `flock -n`).
bool free_for_other_process(const std::filesystem::path& p) {
    auto r = process::run({"flock", "-n", p.string(), "true"});
    return r && r->exit_code == 0;
}

TEST_F(FileLockTest, CreatesFileAndFoldersOwnerOnlyAndExcludesOtherProcesses) {
    auto path = home() / "a" / "b" / "store.lock";
    {
        auto lock = fs::FileLock::acquire(path);
        ASSERT_TRUE(lock) << lock.error().chain();
        EXPECT_TRUE(lock->held());
        struct stat st {};
        ASSERT_EQ(::stat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        EXPECT_FALSE(free_for_other_process(path));
    }
    // The scope above has ended, so this shows that destroying the holder frees the lock without a
    // call to release().
    EXPECT_TRUE(free_for_other_process(path));
}

TEST_F(FileLockTest, TwoHoldersInOneProcessExcludeEachOther) {
    auto path = home() / "x.lock";
    auto first = fs::FileLock::acquire(path);
    ASSERT_TRUE(first);
    // The result has two layers: the outer one is false on an error, the inner one is empty when
    // the lock was still busy after 50ms.
    auto busy = fs::FileLock::try_acquire(path, 50ms);
    ASSERT_TRUE(busy);
    EXPECT_FALSE(busy->has_value());

    std::atomic<bool> got{false};
    std::thread waiter([&] {
        auto second = fs::FileLock::acquire(path);
        got = second.has_value();
    });
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(got.load());
    first->release();
    waiter.join();
    EXPECT_TRUE(got.load());
}

TEST_F(FileLockTest, ALinkAtTheLockPathIsRefused) {
    auto target = home() / "elsewhere";
    auto path = home() / "l.lock";
    std::filesystem::create_symlink(target, path);
    auto lock = fs::FileLock::acquire(path);
    ASSERT_FALSE(lock);
    EXPECT_EQ(lock.error().message, "无法锁定 " + path.string());
    // The link dangles, so a target that now exists would mean the lock file was created through
    // it.
    EXPECT_FALSE(std::filesystem::exists(target));
}

}  // namespace
