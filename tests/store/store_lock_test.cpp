// The store lock and the per-repository sync lock.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "core/process/run.hpp"
#include "store/git.hpp"
#include "store/repo_url.hpp"
#include "store/repos.hpp"
#include "store/store_fixture.hpp"
#include "store/store_lock.hpp"

namespace vorn::store {
namespace {

using namespace std::chrono_literals;

class StoreLockTest : public test::StoreTest {};

// Tries the lock from a separate process, since a try from this thread would be let in again. With
// -n, flock fails at once instead of waiting. If the command cannot be run at all, the result is
// false too.
bool free_for_other_process(const std::filesystem::path& p) {
    auto r = core::process::run({"flock", "-n", p.string(), "true"});
    return r && r->exit_code == 0;
}

TEST_F(StoreLockTest, HeldAcrossProcessesAndTakenAgainByTheSameThread) {
    auto p = paths();
    auto file = store_locks_dir(p) / "store.lock";
    {
        auto outer = StoreLock::acquire(p);
        ASSERT_TRUE(outer) << outer.error().chain();
        EXPECT_FALSE(free_for_other_process(file));
        // An operation that locks for itself runs inside the hold of its caller.
        auto repos = load_repos(p);
        ASSERT_TRUE(repos) << repos.error().chain();
        EXPECT_FALSE(free_for_other_process(file));

        std::atomic<bool> other_done{false};
        // Taking the lock again is a right of the holding thread, not of the whole process: a
        // second thread has to wait.
        std::thread other([&] {
            auto l = StoreLock::acquire(p);
            other_done = l.has_value();
        });
        std::this_thread::sleep_for(100ms);
        EXPECT_FALSE(other_done.load());
        { auto outer_moved = std::move(*outer); }
        // Moving the lock into a temporary that dies at once ends the hold, even though `outer` is
        // still in scope. If the move left the hold behind, this join would not return.
        other.join();
        EXPECT_TRUE(other_done.load());
    }
    EXPECT_TRUE(free_for_other_process(file));
}

TEST_F(StoreLockTest, ConcurrentAddsAreAllKept) {
    auto p = paths();
    // Writes the built-in repositories first, so that the threads compete only over their
    // additions.
    ASSERT_TRUE(load_repos(p));
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([&, i] { EXPECT_TRUE(add_repo(p, "gitlab.com/u/r" + std::to_string(i), "main", i)); });
    for (auto& t : threads) t.join();
    auto repos = load_repos(p);
    ASSERT_TRUE(repos);
    // Five built-ins plus eight additions. Two adds that read the same old file would lose one and
    // give a lower count.
    EXPECT_EQ(repos->size(), 13u);
}

TEST_F(StoreLockTest, SyncsOfOneRepositoryWaitForEachOther) {
    make_upstream("gitee.com", "o", "r", {{"a/SKILL.md", "x"}});
    auto p = paths();
    // Has to be the lock name sync_repo() uses for owner "o" and repo "r"; with another name the
    // sync would not wait.
    auto held = acquire_named_lock(p, "repo-o-r");
    ASSERT_TRUE(held);
    std::atomic<bool> done{false};
    std::thread sync([&] {
        SkillRepo r = repo_from_parsed(*parse_repo_url("https://gitee.com/o/r"), "main", 1);
        EXPECT_TRUE(sync_repo(p, r, git_options()));
        done = true;
    });
    std::this_thread::sleep_for(300ms);
    EXPECT_FALSE(done.load());
    // The sync has to wait before it touches the cache, not merely before it finishes.
    EXPECT_FALSE(std::filesystem::exists(p.cache_dir / "o-r"));
    // Must come before the join, which would otherwise wait for a thread that is waiting for this
    // lock.
    held->release();
    sync.join();
    EXPECT_TRUE(std::filesystem::exists(p.cache_dir / "o-r" / "a" / "SKILL.md"));
}

}  // namespace
}  // namespace vorn::store
