// Refreshing repositories: one, all, and the preferred ones ahead of time.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "store/refresh.hpp"
#include "store/repos.hpp"
#include "store/store_files.hpp"
#include "store/store_fixture.hpp"
#include "support/fake_upstream.hpp"

namespace vorn::store {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;
using test::file_text;

class RefreshTest : public test::StoreTest {
protected:
    // Parses the file directly instead of going through load_repos, so repairs made on load cannot
    // hide what was really written. A parse failure is reported and yields an empty list, since
    // gtest's ASSERT macros cannot be used in a function that returns a value.
    std::vector<SkillRepo> stored() {
        auto s = parse_repo_store(file_text(paths().repos_file));
        EXPECT_TRUE(s) << (s ? "" : s.error().chain());
        return s ? s->repos : std::vector<SkillRepo>{};
    }
    // The pointer points into the vector passed in. With a temporary, as in find(stored(),
    // id)->last_error, it is valid only until the end of that full expression, so keep the list in
    // a variable to use the entry longer.
    const SkillRepo* find(const std::vector<SkillRepo>& repos, std::string_view id) {
        for (const auto& r : repos)
            if (r.id == id) return &r;
        return nullptr;
    }
    void make_main() { make_upstream("gitee.com", "brelwick", "loam-skills", {{"pdf/SKILL.md", "x"}}); }
    void make_anthropics() { make_upstream("github.com", "anthropics", "skills", {{"docx/SKILL.md", "x"}}); }
};

// A loopback port nothing listens on.
std::uint16_t closed_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    // Zeroing the address leaves the port at 0, which asks the kernel to pick a free one.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    // getsockname reads this as the buffer size, then fills in the address with the port that was
    // chosen.
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    return ntohs(a.sin_port);
}

TEST_F(RefreshTest, OneRepositoryRecordsItsOutcome) {
    // The recorder goes in before the first call, so the empty call log below shows that an
    // unknown id is refused before git is run.
    install_recording_git();
    auto unknown = refresh_repo(paths(), "nosuch", git_options());
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().message, "未找到仓库：nosuch");
    EXPECT_TRUE(git_calls().empty());

    // No upstream for this repository exists yet, so the sync fails. The same message must be
    // returned and stored, and the refresh time stays empty because no refresh has succeeded.
    auto failed = refresh_repo(paths(), "anthropics-skills", git_options());
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().message.starts_with("git 同步失败：anthropics/skills (main) — ")) << failed.error().message;
    EXPECT_EQ(find(stored(), "anthropics-skills")->last_error, failed.error().message);
    EXPECT_FALSE(find(stored(), "anthropics-skills")->last_refresh_at);

    make_anthropics();
    // The test clock starts at 1700000000, so 60 seconds later the recorded time is 1700000060.
    // The success also clears the error stored by the failed attempt.
    clock_.advance(60s);
    auto good = refresh_repo(paths(), "anthropics-skills", git_options());
    ASSERT_TRUE(good) << good.error().chain();
    EXPECT_EQ(good->last_refresh_at, "1700000060");
    EXPECT_FALSE(good->last_error);
    EXPECT_EQ(*find(stored(), "anthropics-skills"), *good);
}

TEST_F(RefreshTest, AllEnabledRepositoriesFailingAndWorking) {
    make_main();
    auto p = paths();
    // Switched off by hand so that only the first two built-ins are left enabled.
    ASSERT_TRUE(update_repo(p, "composiohq-awesome-claude-skills", std::nullopt, std::nullopt, false));
    auto all = refresh_all_repos(p, git_options());
    // One repository failing does not fail the whole call; its error is kept in its own entry.
    ASSERT_TRUE(all) << all.error().chain();
    ASSERT_EQ(all->size(), 5u);
    EXPECT_EQ((*all)[0].id, "brelwick-loam-skills");
    EXPECT_EQ((*all)[0].last_refresh_at, "1700000000");
    EXPECT_FALSE((*all)[0].last_error);
    EXPECT_EQ((*all)[1].id, "anthropics-skills");
    EXPECT_FALSE((*all)[1].last_refresh_at);
    ASSERT_TRUE((*all)[1].last_error);
    EXPECT_TRUE((*all)[1].last_error->starts_with("git 同步失败：anthropics/skills (main) — "));
    // Entries 2 to 4 are disabled, so they get neither an error nor a cache directory.
    for (std::size_t i = 2; i < 5; ++i) {
        EXPECT_FALSE((*all)[i].last_error) << (*all)[i].id;
        EXPECT_FALSE(stdfs::exists(p.cache_dir / (*all)[i].id));
    }
    EXPECT_EQ(stored(), *all);
}

TEST_F(RefreshTest, AnEntryAddedDuringARefreshIsKept) {
    make_main();
    test::FakeUpstream fake;
    // Each request is left hanging, which holds the refresh open while the list is edited from
    // this thread.
    fake.push(test::ScriptedResponse::hang().repeating());
    // git may use only these transports: file for the local upstream and http for the fake server.
    env_.set("GIT_ALLOW_PROTOCOL", "file:http");
    auto p = paths();
    ASSERT_TRUE(save_store_settings(p, {"", fake.origin()}));
    auto options = git_options();
    // Ends the hanging clone after 2 seconds; the same number appears in the expected error text.
    options.limits.clone = 2s;

    core::Result<std::vector<SkillRepo>> all = core::fail("not run");
    std::thread refresh([&] { all = refresh_all_repos(p, options); });
    // Once a request has arrived the refresh is under way, so the add and remove below really
    // happen in the middle of it.
    ASSERT_TRUE(fake.wait_for_requests(1, 10s));
    auto added = add_repo(p, "https://gitlab.com/u/new", "main", 5);
    ASSERT_TRUE(added) << added.error().chain();
    ASSERT_TRUE(remove_repo(p, "dravik-pellow-skills"));
    refresh.join();

    ASSERT_TRUE(all) << all.error().chain();
    auto now = stored();
    // The outcomes are merged into the list as it stands at the end: the added entry stays, the
    // removed one does not come back, and both fetch results are recorded.
    EXPECT_EQ(now, *all);
    ASSERT_TRUE(find(now, "u-new"));
    EXPECT_FALSE(find(now, "dravik-pellow-skills"));
    EXPECT_EQ(find(now, "anthropics-skills")->last_error, "git 同步失败：anthropics/skills (main) — git 运行超过 2 秒，已停止");
    EXPECT_EQ(find(now, "brelwick-loam-skills")->last_refresh_at, "1700000000");
}

TEST_F(RefreshTest, PreferredRepositoriesAheadOfTime) {
    make_main();
    make_anthropics();
    auto p = paths();
    auto first = ensure_preferred_repos(p, git_options());
    ASSERT_TRUE(first) << first.error().chain();
    // The first flag is set by the run that fetched, the second by the run that found everything
    // in place. A failed fetch further down leaves both false.
    EXPECT_EQ(*first, (EnsurePreferredResult{true, false, "已拉取 brelwick/loam-skills；已拉取 anthropics/skills"}));
    EXPECT_TRUE(stdfs::is_directory(p.cache_dir / "anthropics-skills" / ".git"));
    EXPECT_EQ(find(stored(), "anthropics-skills")->last_refresh_at, "1700000000");

    // Any git call would now fail and be logged, so the empty log shows that existing copies are
    // not fetched again.
    install_recording_git(/*failing=*/true);
    auto again = ensure_preferred_repos(p, git_options());
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, (EnsurePreferredResult{false, true, "推荐技能库已就绪"}));
    EXPECT_TRUE(git_calls().empty());

    // The GitHub copy gone and GitHub unreachable.
    env_.set("PATH", std::string(::getenv("PATH")).substr((home() / "bin").string().size() + 1));
    // The list still holds a refresh time for this repository, so it is the lost directory that
    // triggers a new fetch.
    stdfs::remove_all(p.cache_dir / "anthropics-skills");
    env_.set("GIT_ALLOW_PROTOCOL", "file:http");
    write_gitconfig({{"github.com", "http://127.0.0.1:" + std::to_string(closed_port()) + "/"}});
    auto offline = ensure_preferred_repos(p, git_options());
    ASSERT_TRUE(offline) << offline.error().chain();
    // Being offline is reported in the message, not as a failed call, and the repository still in
    // the cache is not mentioned.
    EXPECT_EQ(*offline, (EnsurePreferredResult{false, false, "anthropics/skills 拉取失败（可配 GitHub 代理后重试）"}));
    ASSERT_TRUE(find(stored(), "anthropics-skills")->last_error);
}

TEST_F(RefreshTest, NoPreferredRepositoryLeavesTheListAlone) {
    // A list read without the built-ins cannot happen after a load; a store whose list cannot
    // be read fails instead of warming anything.
    test::write_file(paths().repos_file, "not toml [");
    auto broken = ensure_preferred_repos(paths(), git_options());
    ASSERT_FALSE(broken);
    EXPECT_EQ(broken.error().message, "仓库配置格式错误");
    // The unreadable file keeps its bytes and is not replaced with a default list.
    EXPECT_EQ(file_text(paths().repos_file), "not toml [");
}

}  // namespace
}  // namespace vorn::store
