// Git runs of the store against real repositories on disk.
#include <gtest/gtest.h>

#include "core/record/record.hpp"
#include "store/git.hpp"
#include "store/git_checks.hpp"
#include "store/refresh.hpp"
#include "store/repo_url.hpp"
#include "store/repos.hpp"
#include "store/store_files.hpp"
#include "store/store_fixture.hpp"
#include "support/fake_upstream.hpp"

namespace vorn::store {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;
using test::file_text;
using test::must_run;
using test::write_file;

class GitTest : public test::StoreTest {
protected:
    // Calls the real git by its path, so these inspections do not appear in git_calls() when the
    // recording git is installed. The output comes back with its final newline, which the expected
    // values include.
    std::string git_in(const stdfs::path& dir, std::vector<std::string> args) {
        args.insert(args.begin(), {real_git_.string(), "-C", dir.string()});
        return must_run(args);
    }
    // Goes through the address parser, so the repository gets the same kind of id as a user's
    // address would: owner o and repo r end up in the cache folder o-r.
    SkillRepo gitee(const std::string& owner, const std::string& repo) {
        return repo_from_parsed(*parse_repo_url("https://gitee.com/" + owner + "/" + repo), "main", 10);
    }
};

TEST(GitProxy, JoinsThePrefix) {
    struct Case {
        const char* prefix;
        const char* address;
        const char* expected;
    };
    const Case cases[] = {
        {"", "  https://github.com/o/r ", "https://github.com/o/r"},
        {" /// ", "https://github.com/o/r", "https://github.com/o/r"},
        {"https://p.example/", "https://p.example/https://github.com/o/r", "https://p.example/https://github.com/o/r"},
        {"https://p.example//", "https://github.com/o/r", "https://p.example/https://github.com/o/r"},
        {"https://p.example", "//x", "https://p.example/x"},
    };
    for (const auto& c : cases) EXPECT_EQ(apply_github_proxy(c.prefix, c.address), c.expected) << c.prefix;

    SkillRepo gh = github_repo("o", "r", "main");
    EXPECT_EQ(clone_url_for(gh, "https://p.example"), "https://p.example/https://github.com/o/r");
    // A clone_url of the repository's own takes precedence over the GitHub address. This one
    // points to another host, so the prefix is left off and just the blanks are trimmed.
    SkillRepo other = gh;
    other.clone_url = " https://gitee.com/o/r ";
    EXPECT_EQ(clone_url_for(other, "https://p.example"), "https://gitee.com/o/r");
    SkillRepo blank = gh;
    // An empty clone_url counts as unset, and the address is built from owner and repo.
    blank.clone_url = "";
    EXPECT_EQ(clone_url_for(blank, ""), "https://github.com/o/r");
}

// The refused names break git's rules for references or, like "-x", would be read as an option on
// the command line. A dash or dot inside a name and non-ASCII letters are accepted.
TEST(GitChecks, Branches) {
    for (const char* ok : {"main", "feature/x", "v1.2", "a-b", "release_1", "分支"})
        EXPECT_TRUE(check_branch(ok)) << ok;
    for (const char* bad : {"-x", "a..b", "a b", "a:b", "", "a~1", "a^", "a?", "a*", "a[", "a\\b", "/a", "a/", "a//b",
                            "a.", ".a", "a/.b", "a.lock", "a@{1}", "@", "a\tb", "a\x7f"}) {
        auto r = check_branch(bad);
        ASSERT_FALSE(r) << bad;
        EXPECT_EQ(r.error().message, "分支名不合法：" + std::string(bad));
    }
}

TEST_F(GitTest, SyncClonesOneCommitThenFetchesAndResets) {
    auto work = make_upstream("gitee.com", "o", "r", {{"a/SKILL.md", "one"}});
    // A second commit before the first sync gives the history something to cut off: a full clone
    // would count 2 commits, the shallow one counts 1.
    commit_and_push(work, {{"a/SKILL.md", "two"}});
    auto p = paths();
    SkillRepo repo = gitee("o", "r");
    // Set beforehand to show that a successful sync clears the failure left by an earlier one.
    repo.last_error = "old failure";

    auto synced = sync_repo(p, repo, git_options());
    ASSERT_TRUE(synced) << synced.error().chain();
    auto copy = p.cache_dir / "o-r";
    EXPECT_EQ(file_text(copy / "a/SKILL.md"), "two");
    EXPECT_EQ(git_in(copy, {"rev-list", "--count", "HEAD"}), "1\n");
    EXPECT_EQ(git_in(copy, {"rev-parse", "--is-shallow-repository"}), "true\n");
    EXPECT_EQ(repo.last_refresh_at, "1700000000");
    EXPECT_FALSE(repo.last_error);

    commit_and_push(work, {{"b/SKILL.md", "new"}});
    // Upstream does not touch this file in the new commit, so its return to "two" comes from the
    // hard reset and not from a change that was fetched.
    write_file(copy / "a/SKILL.md", "local edit");
    // Moves the test clock from 1700000000 to 1700000005, so the second refresh time can be told
    // from the first.
    clock_.advance(5s);
    ASSERT_TRUE(sync_repo(p, repo, git_options()));
    EXPECT_EQ(file_text(copy / "a/SKILL.md"), "two");
    EXPECT_EQ(file_text(copy / "b/SKILL.md"), "new");
    EXPECT_EQ(repo.last_refresh_at, "1700000005");

    // A copy whose fetch fails is cloned afresh.
    git_in(copy, {"remote", "set-url", "origin", "https://gitee.com/nobody/gone"});
    commit_and_push(work, {{"c/SKILL.md", "c"}});
    ASSERT_TRUE(sync_repo(p, repo, git_options()));
    EXPECT_EQ(file_text(copy / "c/SKILL.md"), "c");
    // Git expands its insteadOf rules when it prints a remote, so the gitee.com address appears as
    // the local upstream it is mapped to. The unreachable address set above is gone from the copy.
    EXPECT_EQ(git_in(copy, {"remote", "get-url", "origin"}),
              "file://" + upstream_path("gitee.com", "o", "r").string() + "\n");
}

// Two syncs of one repository cover both paths: the first finds no copy and clones, the second
// finds one, fetches and resets. Each starts with a --version run that checks for a working git.
TEST_F(GitTest, RecordingGitShowsTheCommandLinesAndTheEnvironment) {
    make_upstream("gitee.com", "o", "r", {{"a/SKILL.md", "one"}});
    install_recording_git();
    auto p = paths();
    SkillRepo repo = gitee("o", "r");
    ASSERT_TRUE(sync_repo(p, repo, git_options()));
    ASSERT_TRUE(sync_repo(p, repo, git_options()));
    const std::string folder = (stdfs::absolute(p.cache_dir) / "o-r").string();
    using Argv = std::vector<std::string>;
    // The "--" before the address and the remote ends the options, so a value beginning with a
    // dash cannot act as one. The empty credential.helper clears the configured helpers. The reset
    // goes to FETCH_HEAD, which holds the commit that the fetch before it brought in, so their
    // order matters.
    std::vector<Argv> expected = {
        {"--version"},
        {"-c", "credential.helper=", "clone", "--depth", "1", "--single-branch", "--branch", "main", "--",
         "https://gitee.com/o/r", folder},
        {"--version"},
        {"-C", folder, "-c", "credential.helper=", "fetch", "--depth", "1", "--", "origin", "main"},
        {"-C", folder, "reset", "--hard", "FETCH_HEAD", "--"},
    };
    EXPECT_EQ(git_calls(), expected);
    // The last word is the value of GIT_ALLOW_PROTOCOL: file is passed through here, while the run
    // below without that variable gets https:http.
    for (const auto& e : git_envs()) EXPECT_EQ(e, "0 echo never file");

    // Without a protocol list of our own, git gets https and http only (so the mapping to
    // file:// is refused at once), and the proxy test runs prompt-free too.
    env_.set("GIT_ALLOW_PROTOCOL", std::nullopt);
    auto proxied = test_github_proxy("", git_options());
    ASSERT_FALSE(proxied);
    // What follows the dash is git's own text, which differs between versions, so the test
    // compares the fixed start alone.
    EXPECT_TRUE(proxied.error().message.starts_with("无法访问测试仓库https://github.com/anthropics/skills — "))
        << proxied.error().message;
    auto calls = git_calls();
    EXPECT_EQ(calls.back(), (Argv{"ls-remote", "--heads", "--", "https://github.com/anthropics/skills"}));
    EXPECT_EQ(git_envs().back(), "0 echo never https:http");
}

// The --version check is the gate in front of the other git commands. When it fails, an operation
// stops there and reports the hint to install git, not a failure of the command it was about to
// run.
TEST_F(GitTest, WithoutWorkingGitEveryOperationAnswersTheHintAfterOneRun) {
    install_recording_git(/*failing=*/true);
    auto p = paths();
    SkillRepo repo = gitee("o", "r");
    auto sync = sync_repo(p, repo, git_options());
    auto tested = test_repo("o/r", "main", git_options());
    auto proxy = test_github_proxy("https://p.example", git_options());
    auto refreshed = refresh_repo(p, "anthropics-skills", git_options());
    auto ensured = ensure_preferred_repos(p, git_options());
    for (const auto& e : {sync.error(), tested.error(), proxy.error(), refreshed.error()})
        EXPECT_EQ(e.message, "未检测到 git，请先安装 git");
    // A failed fetch does not make this call fail: the message names the repositories that could
    // not be fetched, and the reason is saved as last_error in the repository file.
    ASSERT_TRUE(ensured);
    EXPECT_EQ(ensured->message, "brelwick/loam-skills 拉取失败；anthropics/skills 拉取失败（可配 GitHub 代理后重试）");
    auto repos = parse_repo_store(file_text(p.repos_file));
    ASSERT_TRUE(repos);
    EXPECT_EQ(repos->repos[1].last_error, "未检测到 git，请先安装 git");
    auto calls = git_calls();
    // One run each for sync, repository test, proxy test and refresh makes four;
    // ensure_preferred_repos adds two, one for each of the repositories in its message.
    EXPECT_EQ(calls.size(), 6u);
    for (const auto& c : calls) EXPECT_EQ(c, std::vector<std::string>{"--version"});
}

// Branches, addresses, prefixes and ids are checked before the --version run. The previous test
// shows that run for operations that pass these checks, so an empty call list here means the
// refusal came first.
TEST_F(GitTest, RefusalsStartNoGit) {
    install_recording_git();
    auto p = paths();
    // The id "../x" in the table would lead out of the cache folder, so this file must still be
    // there, unchanged, at the end.
    write_file(p.root / "x" / "keep", "outside the cache");

    struct Case {
        const char* name;
        std::function<core::Status()> run;
        std::string message;
    };
    auto with_branch = [&](std::string branch) {
        // The branch is captured by value because the lambda runs later, in the loop, when the
        // parameter of with_branch is gone. The locals captured by reference outlive the table.
        return [&, branch] {
            SkillRepo r = gitee("o", "r");
            r.branch = branch;
            return sync_repo(p, r, git_options());
        };
    };
    auto with_url = [&](std::string url) {
        return [&, url] {
            SkillRepo r = gitee("o", "r");
            r.clone_url = url;
            return sync_repo(p, r, git_options());
        };
    };
    // The sync takes its prefix from the settings file, so the bad value is written there. The
    // repository is a GitHub one because others ignore the prefix. The file is reset before
    // returning, or the next cases would start with this prefix.
    auto with_prefix = [&](std::string prefix) {
        return [&, prefix] {
            write_file(p.settings_file, "editor_command = \"\"\ngithub_proxy_prefix = \"" + prefix + "\"\n");
            SkillRepo r = github_repo("o", "r", "main");
            auto s = sync_repo(p, r, git_options());
            write_file(p.settings_file, "editor_command = \"\"\ngithub_proxy_prefix = \"\"\n");
            return s;
        };
    };
    // Drops the value of a result, so that operations with different return types fit the one
    // signature in Case.
    auto status_of = [](auto r) -> core::Status {
        if (r) return core::ok();
        return core::fail(r.error());
    };
    const std::string bad_prefix = "GitHub 代理前缀必须以 http:// 或 https:// 开头";
    const Case cases[] = {
        {"branch -x", with_branch("-x"), "分支名不合法：-x"},
        {"branch a..b", with_branch("a..b"), "分支名不合法：a..b"},
        {"branch a b", with_branch("a b"), "分支名不合法：a b"},
        {"branch a:b", with_branch("a:b"), "分支名不合法：a:b"},
        {"test branch", [&] { return status_of(test_repo("o/r", "-x", git_options())); }, "分支名不合法：-x"},
        {"test blank branch", [&] { return status_of(test_repo("o/r", "  ", git_options())); }, "branch 不能为空"},
        {"test address", [&] { return status_of(test_repo("word", "main", git_options())); },
         "无法解析，请填写完整地址，例如 https://github.com/owner/repo"},
        {"test host with a space", [&] { return status_of(test_repo("a b/o/r", "main", git_options())); },
         "不支持的仓库地址：https://a b/o/r"},
        {"prefix -c x", with_prefix("-c x"), bad_prefix},
        {"prefix ftp", with_prefix("ftp://h"), bad_prefix},
        {"proxy test -c x", [&] { return status_of(test_github_proxy("-c x", git_options())); }, bad_prefix},
        {"proxy test ftp", [&] { return status_of(test_github_proxy("ftp://h", git_options())); }, bad_prefix},
        {"upload-pack", with_url("--upload-pack=touch x"), "不支持的仓库地址：--upload-pack=touch x"},
        {"ext", with_url("ext::sh -c x"), "不支持的仓库地址：ext::sh -c x"},
        {"file", with_url("file:///etc"), "不支持的仓库地址：file:///etc"},
        {"control character", with_url("https://h/o\x01/r"), "不支持的仓库地址：https://h/o\x01/r"},
        {"id ../x",
         [&] {
             SkillRepo r = gitee("o", "r");
             r.id = "../x";
             return sync_repo(p, r, git_options());
         },
         "非法仓库 ID：\"../x\""},
        {"clone address", [&] { return status_of(git_clone("-q", "main", home() / "c", git_options())); },
         "不支持的仓库地址：-q"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = c.run();
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message, c.message);
    }
    EXPECT_TRUE(git_calls().empty());
    EXPECT_EQ(file_text(p.root / "x" / "keep"), "outside the cache");
    EXPECT_FALSE(stdfs::exists(home() / "x"));
}

// Three outcomes are kept apart: the branch is there, the repository answers but lacks the branch,
// and the repository cannot be reached. Blanks around the address and the branch are ignored.
TEST_F(GitTest, ConnectivityTests) {
    make_upstream("github.com", "o", "r", {{"a/SKILL.md", "x"}});
    auto ok = test_repo(" https://github.com/o/r ", " main ", git_options());
    ASSERT_TRUE(ok) << ok.error().chain();
    EXPECT_EQ(*ok, "解析成功：github.com · o/r · 分支 main 可访问");
    auto nosuch = test_repo("o/r", "nosuch", git_options());
    ASSERT_FALSE(nosuch);
    EXPECT_EQ(nosuch.error().message, "仓库可访问，但未找到分支 nosuch（请确认分支名）");
    auto missing = test_repo("o/gone", "main", git_options());
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().message.starts_with("无法访问 o/gone (main) — ")) << missing.error().message;

    auto mirror = home() / "mirror";
    make_upstream("mirror.example", "anthropics", "skills", {{"s/SKILL.md", "x"}});
    // The mapping covers the joined address, prefix included, so the proxy test can succeed only
    // if it asks for exactly that address. No proxy server is involved.
    write_gitconfig({}, {{"https://proxy.test/https://github.com/anthropics/skills",
                          "file://" + upstream_path("mirror.example", "anthropics", "skills").string()}});
    auto proxied = test_github_proxy("https://proxy.test", git_options());
    ASSERT_TRUE(proxied) << proxied.error().chain();
    EXPECT_EQ(*proxied, "连接成功（https://proxy.test/https://github.com/anthropics/skills）");
    auto unmapped = test_github_proxy("https://other.test/", git_options());
    ASSERT_FALSE(unmapped);
    EXPECT_TRUE(unmapped.error().message.starts_with("无法访问测试仓库https://other.test/https://github.com/anthropics/skills — "))
        << unmapped.error().message;
}

TEST_F(GitTest, TheProxyPrefixReachesOnlyGitHubRepositories) {
    test::FakeUpstream fake;
    // The fake server speaks plain http and the gitee.com upstream is reached through file, so
    // both must be allowed.
    env_.set("GIT_ALLOW_PROTOCOL", "file:http");
    auto p = paths();
    ASSERT_TRUE(save_store_settings(p, {"", fake.origin()}));

    SkillRepo gh = github_repo("o", "r", "main");
    auto failed = sync_repo(p, gh, git_options());
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().message.starts_with("git 同步失败：o/r (main) — ")) << failed.error().message;
    // Must hold before front() below, which needs at least one request.
    ASSERT_GE(fake.request_count(), 1u);
    // The target is the whole GitHub address behind the prefix, followed by the path git asks for
    // when it starts a fetch. The sync itself fails, but this request shows where it went.
    EXPECT_EQ(fake.requests().front().target, "/https://github.com/o/r/info/refs?service=git-upload-pack");

    const auto seen = fake.request_count();
    make_upstream("gitee.com", "o", "r", {{"a/SKILL.md", "x"}});
    SkillRepo local = gitee("o", "r");
    auto synced = sync_repo(p, local, git_options());
    ASSERT_TRUE(synced) << synced.error().chain();
    // An unchanged count shows that the gitee.com sync bypassed the prefix, although it was still
    // in the settings.
    EXPECT_EQ(fake.request_count(), seen);
}

TEST_F(GitTest, ARunPastItsLimitIsStoppedWithItsProcesses) {
    test::FakeUpstream fake;
    // The server accepts requests but leaves them hanging, also on a repeat, so nothing but the
    // time limit ends the clone.
    fake.push(test::ScriptedResponse::hang().repeating());
    env_.set("GIT_ALLOW_PROTOCOL", "file:http");
    auto p = paths();
    ASSERT_TRUE(save_store_settings(p, {"", fake.origin()}));
    auto options = git_options();
    options.limits.clone = 2s;

    SkillRepo gh = github_repo("o", "r", "main");
    auto started = std::chrono::steady_clock::now();
    auto failed = sync_repo(p, gh, options);
    auto took = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message, "git 同步失败：o/r (main) — git 运行超过 2 秒，已停止");
    // Far above the limit of 2 seconds, so a slow machine passes while a run that was not stopped
    // still fails.
    EXPECT_LT(took, 20s);
    EXPECT_GE(fake.request_count(), 1u);
    // Git leaves http transfers to a helper process that has the address on its command line.
    // Stopping git alone could leave that helper running, and it would be found here.
    EXPECT_TRUE(test::processes_mentioning(fake.origin()).empty());
}

}  // namespace
}  // namespace vorn::store
