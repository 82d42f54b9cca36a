/*
 * Checks lock_file, which waits for the lock, and try_lock_file, which returns at once, against
 * holders in this process and in another one. The free_now probe takes the lock for a moment and
 * drops it again, so it can be repeated without disturbing later steps. Programs started in the
 * background stand in for foreign holders and for children that might inherit a lock.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "core/fs/files.hpp"
#include "core/fs/lock.hpp"
#include "core/process/pid.hpp"
#include "core/process/run.hpp"
#include "support/temp_home.hpp"

namespace fs = vorn::core::fs;
namespace proc = vorn::core::process;
using namespace std::chrono;

namespace {

bool free_now(const std::filesystem::path& p) {
    auto r = fs::try_lock_file(p);
    EXPECT_TRUE(r) << (r ? "" : r.error().chain());
    // An error and a busy lock both return false, but an error also fails the test through the
    // check above. A lock taken by the probe is freed when r is destroyed.
    return r && r->has_value();
}

}  // namespace

class FileLockTest : public vorn::test::TempHomeTest {};

TEST_F(FileLockTest, ExcludesOtherHoldersInThisProcessAndCreatesAnOwnerOnlyFile) {
    const auto path = home() / "x.lock";
    auto first = fs::lock_file(path);
    ASSERT_TRUE(first) << first.error().chain();
    EXPECT_TRUE(first->held());
    EXPECT_EQ(*fs::file_mode(path), 0600u);
    EXPECT_FALSE(free_now(path));

    // Ownership moves without a gap: the source no longer holds the lock, yet the file stays
    // locked until moved lets go.
    fs::FileLock moved = std::move(*first);
    EXPECT_FALSE(first->held());
    EXPECT_FALSE(free_now(path));
    moved.release();
    EXPECT_TRUE(free_now(path));
    // The file stays for the next holder.
    EXPECT_EQ(*fs::kind_of(path), fs::Kind::File);
}

TEST_F(FileLockTest, LockWaitsForTheHolder) {
    const auto path = home() / "wait.lock";
    auto held = fs::lock_file(path);
    ASSERT_TRUE(held);
    std::atomic<bool> got{false};
    std::thread waiter([&] {
        auto l = fs::lock_file(path);
        EXPECT_TRUE(l);
        got = true;
    });
    std::this_thread::sleep_for(milliseconds(150));
    EXPECT_FALSE(got.load());
    held->release();
    waiter.join();
    EXPECT_TRUE(got.load());
}

TEST_F(FileLockTest, AnotherProcessHoldingTheLockIsSeenAndStartedProgramsDoNotInheritOurs) {
    const auto path = home() / "shared.lock";
    // flock(1) from util-linux holds the lock in another process (-o: only flock itself holds it).
    auto holder = proc::spawn_detached({"flock", "-o", path.string(), "sleep", "30"});
    ASSERT_TRUE(holder) << holder.error().chain();
    bool seen_busy = false;
    // The other process needs time to start and lock, so this polls up to 200 times, 10ms apart,
    // about two seconds.
    for (int i = 0; i < 200 && !seen_busy; ++i) {
        seen_busy = !free_now(path);
        if (!seen_busy) std::this_thread::sleep_for(milliseconds(10));
    }
    EXPECT_TRUE(seen_busy);
    EXPECT_TRUE(proc::terminate(*holder));
    // Terminating only sends the request, so the release is polled for in the same way.
    for (int i = 0; i < 200 && !free_now(path); ++i) std::this_thread::sleep_for(milliseconds(10));

    // A program started while we hold the lock must not keep it after we let go.
    auto ours = fs::lock_file(path);
    ASSERT_TRUE(ours);
    auto child = proc::spawn_detached({"sleep", "30"});
    ASSERT_TRUE(child);
    ours->release();
    // Must run while sleep is still alive, since its end would free an inherited lock and hide the
    // problem.
    EXPECT_TRUE(free_now(path));
    proc::terminate(*child);
}

TEST_F(FileLockTest, MissingFolderIsAnError) {
    auto r = fs::lock_file(home() / "no" / "such" / "a.lock");
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message.find("无法打开锁文件"), std::string::npos);
    // A missing folder gives an error, not the empty value that means busy.
    EXPECT_FALSE(fs::try_lock_file(home() / "no" / "b.lock"));
}
