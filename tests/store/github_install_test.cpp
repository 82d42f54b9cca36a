// Installing every skill of a git address, and the start-up warm-up of the catalogue.
#include <gtest/gtest.h>

#include "core/log/capture.hpp"
#include "store/catalog.hpp"
#include "store/github_install.hpp"
#include "store/mount.hpp"
#include "store/skill_fixture.hpp"
#include "store/store_files.hpp"
#include "store/warm_up.hpp"

namespace vorn::store {
namespace {

namespace stdfs = std::filesystem;
using core::log::Level;
using test::file_text;
using test::skill_md;
using test::tree_of;
using test::write_file;

class GitInstallTest : public test::SkillStoreTest {
protected:
    // The error code makes a missing cache folder read as an empty list instead of throwing. The
    // tests use this to show that the temporary clone is gone after success and after failure.
    std::vector<std::string> cache_entries() {
        std::vector<std::string> out;
        std::error_code ec;
        for (const auto& e : stdfs::directory_iterator(paths().cache_dir, ec)) out.push_back(e.path().filename().string());
        return out;
    }
};

TEST_F(GitInstallTest, InstallsEverySkillOfTheAddress) {
    // The three folders cover a skill named by its front matter, one without front matter that
    // takes its folder's name, and one in a hidden folder, which is skipped.
    make_upstream("gitee.com", "acme", "tools",
                  {{"skills/pdf/SKILL.md", skill_md("PDF tools")},
                   {"skills/pdf/x.txt", "x"},
                   {"Skills/My Tool/SKILL.md", "no front matter"},
                   {".hidden/SKILL.md", skill_md("Hidden")}});
    core::log::CaptureSink logs;
    auto r = install_from_git_url(paths(), "https://gitee.com/acme/tools", std::nullopt, git_options());
    ASSERT_TRUE(r) << r.error().chain();
    EXPECT_EQ(r->source, "acme/tools");
    EXPECT_EQ(r->branch, "main");
    std::map<std::string, std::string> named;
    // The two lists run in parallel, so index i pairs an id with its name. The map makes the check
    // independent of the order in which the folders were found.
    for (std::size_t i = 0; i < r->skill_ids.size(); ++i) named[r->skill_ids[i]] = r->installed[i];
    // An id joins owner, repository and folder path: a slash in the path becomes "--" and a blank
    // becomes "-", so "Skills/My Tool" ends as "Skills--My-Tool". Letter case is kept.
    EXPECT_EQ(named, (std::map<std::string, std::string>{{"git__acme-tools__skills--pdf", "PDF tools"},
                                                         {"git__acme-tools__Skills--My-Tool", "My Tool"}}));
    EXPECT_EQ(r->note, "已从 acme/tools 安装 2 个技能到「技能 → 本地技能」。请在该页勾选技能并挂载到目标 Agent；"
                       "触发词与优化建议会一并展示。");
    EXPECT_EQ(tree_of(paths().skills_dir / "git__acme-tools__skills--pdf"),
              (std::map<std::string, std::string>{{"SKILL.md", skill_md("PDF tools")}, {"x.txt", "x"}}));
    auto staged = load_staged(paths());
    // The record keeps the folder path as it is in the repository, since the original cannot be
    // read back from the id.
    EXPECT_EQ(staged->skills.at("git__acme-tools__Skills--My-Tool"),
              (StagedSkillRecord{"My Tool", "git-import", "Skills/My Tool", "1700000000"}));
    EXPECT_TRUE(cache_entries().empty());
    EXPECT_EQ(logs.find(Level::Info, "git skill install started").size(), 1u);
    EXPECT_EQ(logs.find(Level::Info, "shallow clone succeeded").size(), 1u);
    auto done = logs.find(Level::Info, "git skill install succeeded");
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(std::get<std::uint64_t>(*done[0].field("installed_count")), 2u);
    // With no branch given, main is tried first. It exists here, so there is no fallback to warn
    // about.
    EXPECT_TRUE(logs.find(Level::Warn, "shallow clone failed, trying next branch").empty());

    // The same address again: the same ids, replaced.
    auto again = install_from_git_url(paths(), "gitee.com/acme/tools", std::nullopt, git_options());
    ASSERT_TRUE(again);
    EXPECT_EQ(load_staged(paths())->skills.size(), 2u);
}

TEST_F(GitInstallTest, BranchesIdsAndNames) {
    // The default branch is master, so the attempt with main has to fail first. The SKILL.md at
    // the top makes the whole repository one skill, and sub/SKILL.md is not installed separately.
    make_upstream("gitee.com", "Owner", "Repo", {{"SKILL.md", skill_md("Root skill")}, {"sub/SKILL.md", "x"}}, "master");
    make_upstream("gitee.com", "team.one", "r", {{"a.b/SKILL.md", skill_md("first")}, {"a-b/SKILL.md", skill_md("second")}});

    core::log::CaptureSink logs;
    auto root = install_from_git_url(paths(), "https://gitee.com/Owner/Repo", std::nullopt, git_options());
    ASSERT_TRUE(root) << root.error().chain();
    EXPECT_EQ(root->branch, "master");
    EXPECT_EQ(root->skill_ids, std::vector<std::string>{"git__Owner-Repo__root"});
    // An empty relative path stands for the repository's root, while the id uses the word root in
    // its place.
    EXPECT_EQ(load_staged(paths())->skills.at("git__Owner-Repo__root").relative_path, "");
    auto warned = logs.find(Level::Warn, "shallow clone failed, trying next branch");
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_EQ(std::get<std::string>(*warned[0].field("branch")), "main");

    // A branch that the caller names is the only one tried; main and master are not used in its
    // stead.
    auto missing = install_from_git_url(paths(), "https://gitee.com/Owner/Repo", "nosuch", git_options());
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().message.starts_with("克隆失败（已尝试 nosuch）：")) << missing.error().message;
    // Something must follow the fixed text, so the reason for the failed clone reaches the user.
    EXPECT_GT(missing.error().message.size(), std::string("克隆失败（已尝试 nosuch）：").size());
    EXPECT_TRUE(cache_entries().empty());

    // Two folders that slug alike: one id, listed twice, the later copy kept.
    auto dotted = install_from_git_url(paths(), "https://gitee.com/team.one/r", std::nullopt, git_options());
    ASSERT_TRUE(dotted) << dotted.error().chain();
    EXPECT_EQ(dotted->skill_ids, (std::vector<std::string>{"git__team-one-r__a-b", "git__team-one-r__a-b"}));
    // Which of the two folders comes last is not fixed, so the stored name is compared with the
    // second installed one and not with a literal.
    EXPECT_EQ(load_staged(paths())->skills.at("git__team-one-r__a-b").name, dotted->installed[1]);
}

// The host list, the characters of owner and repository, and the form of the address are checked
// before git runs or a folder is made. Percent escapes are not decoded: "%C3%A9" is refused for
// the characters as typed.
TEST_F(GitInstallTest, RefusedBeforeAnyProcess) {
    install_recording_git();
    struct Case {
        std::string address;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"https://Example.org/a/r", "仅支持 GitHub / Gitee / GitLab / Bitbucket / GitCode 地址，当前为 Example.org"},
        {"https://github.com/a+b/r", "仓库地址含非法字符：a+b/r"},
        {"https://github.com/a/r%C3%A9", "仓库地址含非法字符：a/r%C3%A9"},
        {"https://gitee.com/ä/r", "仓库地址含非法字符：ä/r"},
        {"nope", "无法解析，请填写完整地址，例如 https://github.com/owner/repo"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.address);
        auto r = install_from_git_url(paths(), c.address, std::nullopt, git_options());
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message, c.message);
    }
    EXPECT_TRUE(git_calls().empty());
    // Even the store's root folder is not created for a refused address.
    EXPECT_FALSE(stdfs::exists(paths().root));
}

TEST_F(GitInstallTest, EmptyAndOversizedRepositoriesStageNothing) {
    std::map<std::string, std::string> many;
    // One more than the limit of 60. The count is checked before staging, so not even the first 60
    // are installed.
    for (int i = 0; i < 61; ++i) many["s" + std::to_string(i) + "/SKILL.md"] = skill_md("s");
    make_upstream("gitee.com", "o", "many", many);
    make_upstream("gitee.com", "o", "none", {{"README.md", "x"}});

    auto big = install_from_git_url(paths(), "https://gitee.com/o/many", std::nullopt, git_options());
    ASSERT_FALSE(big);
    EXPECT_EQ(big.error().message, "仓库含 61 个技能，超过单次上限 60，请先精简或改用「添加仓库」分批安装");
    auto none = install_from_git_url(paths(), "https://gitee.com/o/none", std::nullopt, git_options());
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().message, "仓库里没有找到 SKILL.md：o/none。技能包必须包含 SKILL.md");
    // The staged file is not written at all, so these refusals leave no empty record behind, and
    // the clones are removed as well.
    EXPECT_FALSE(stdfs::exists(paths().staged_file));
    EXPECT_TRUE(cache_entries().empty());
    EXPECT_TRUE(tree_of(paths().skills_dir).empty());
}

// The first install sets up the state to return to. The second would replace a and b and add c, so
// a rollback has to restore two folders and must not leave a third.
TEST_F(GitInstallTest, AFailedStagingRollsBack) {
    auto work = make_upstream("gitee.com", "o", "r", {{"a/SKILL.md", skill_md("A v1")}, {"b/SKILL.md", skill_md("B v1")}});
    ASSERT_TRUE(install_from_git_url(paths(), "https://gitee.com/o/r", std::nullopt, git_options()));
    const std::string staged_before = file_text(paths().staged_file);
    const auto a_before = tree_of(paths().skills_dir / "git__o-r__a");
    const auto b_before = tree_of(paths().skills_dir / "git__o-r__b");

    write_file(home() / "secret.txt", "secret");
    // Copying refuses links, because following this one would bring a file from outside the
    // repository into the skill. That makes staging fail after the clone has succeeded.
    stdfs::create_symlink(home() / "secret.txt", work / "b" / "link");
    commit_and_push(work, {{"a/SKILL.md", skill_md("A v2")}, {"b/SKILL.md", skill_md("B v2")},
                           {"c/SKILL.md", skill_md("C")}});

    core::log::CaptureSink logs;
    auto r = install_from_git_url(paths(), "https://gitee.com/o/r", std::nullopt, git_options());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "安装失败，已回滚到安装前状态");
    // The message states just the rollback; the reason is in the causes, so the list must not be
    // empty before its first entry is read.
    ASSERT_FALSE(r.error().causes.empty());
    EXPECT_TRUE(r.error().causes[0].starts_with("拒绝复制链接 ")) << r.error().causes[0];
    EXPECT_EQ(file_text(paths().staged_file), staged_before);
    EXPECT_EQ(tree_of(paths().skills_dir / "git__o-r__a"), a_before);
    EXPECT_EQ(tree_of(paths().skills_dir / "git__o-r__b"), b_before);
    // Lists the folders themselves, which also reveals c or a leftover backup that the comparisons
    // of a and b would miss. Sorted because directory iteration has no fixed order.
    std::vector<std::string> staged_folders;
    for (const auto& e : stdfs::directory_iterator(paths().skills_dir)) staged_folders.push_back(e.path().filename().string());
    std::sort(staged_folders.begin(), staged_folders.end());
    EXPECT_EQ(staged_folders, (std::vector<std::string>{"git__o-r__a", "git__o-r__b"}));
    EXPECT_TRUE(cache_entries().empty());
    EXPECT_EQ(logs.find(Level::Warn, "git skill install failed at staging, rolled back").size(), 1u);
}

// A skill at the repository's root installed by address: no copy carries the clone's metadata;
// a re-install after an upstream change carries the mounted copies along.
TEST_F(GitInstallTest, ARootSkillByAddressHoldsNoRepositoryMetadataAndItsMountsFollow) {
    auto work = make_upstream("gitee.com", "o", "solo", {{"SKILL.md", skill_md("Solo")}, {"old.txt", "old"}});
    auto r = install_from_git_url(paths(), "https://gitee.com/o/solo", std::nullopt, git_options());
    ASSERT_TRUE(r) << r.error().chain();
    // An ASSERT, because the mount and the folder checks below depend on exactly this id.
    ASSERT_EQ(r->skill_ids, std::vector<std::string>{"git__o-solo__root"});
    const std::string id = "git__o-solo__root";
    ASSERT_TRUE(mount_skill(paths(), id, MountTarget::Both, options()));
    const std::map<std::string, std::string> v1{{"SKILL.md", skill_md("Solo")}, {"old.txt", "old"}};
    // Mounted copies hold the same files plus a marker file with the skill's id. The map is taken
    // by value, so v1 and v2 stay unmarked for comparison with the staged folder.
    auto marked = [&](std::map<std::string, std::string> t) {
        t[".vorn-mount"] = id + "\n";
        return t;
    };
    // The comparison is of the whole tree, hidden files included, as the marker in the mounted
    // copies shows. A copied .git folder would therefore make it fail.
    EXPECT_EQ(tree_of(paths().skills_dir / id), v1);
    EXPECT_EQ(tree_of(claude_skills() / id), marked(v1));
    EXPECT_EQ(tree_of(codex_skills() / id), marked(v1));

    stdfs::remove(work / "old.txt");
    // Stages the deletion, so the commit below removes old.txt upstream and does not just add to
    // it.
    test::must_run({real_git_.string(), "-C", work.string(), "add", "-A"});
    commit_and_push(work, {{"SKILL.md", skill_md("Solo v2")}, {"new.txt", "new"}});
    auto again = install_from_git_url(paths(), "https://gitee.com/o/solo", std::nullopt, git_options());
    ASSERT_TRUE(again) << again.error().chain();
    // Without old.txt, so the test fails if new files are merely laid over the old copy. The
    // staged folder and both mounts have to be replaced as a whole.
    const std::map<std::string, std::string> v2{{"SKILL.md", skill_md("Solo v2")}, {"new.txt", "new"}};
    EXPECT_EQ(tree_of(paths().skills_dir / id), v2);
    EXPECT_EQ(tree_of(claude_skills() / id), marked(v2));
    EXPECT_EQ(tree_of(codex_skills() / id), marked(v2));
    // The mount record has to survive the re-install too, or the copies would be on disk without
    // the store counting them as mounted.
    EXPECT_EQ(skill_mount_flags(*load_mounted(paths()), id), (SkillMountFlags{true, true, true}));
}

// A folder path whose id the file system cannot hold is refused before anything is staged.
TEST_F(GitInstallTest, AnIdTooLongForTheFileSystemIsRefused) {
    // Each folder name fits into 255 bytes, but the id joins them: 13 bytes of "git__o-deep__",
    // 130, 2 for "--" and 130 make 275.
    const std::string deep = std::string(130, 'a') + "/" + std::string(130, 'b');
    make_upstream("gitee.com", "o", "deep", {{deep + "/SKILL.md", skill_md("Deep")}});
    auto r = install_from_git_url(paths(), "https://gitee.com/o/deep", std::nullopt, git_options());
    ASSERT_FALSE(r);
    const std::string id = "git__o-deep__" + std::string(130, 'a') + "--" + std::string(130, 'b');
    // The message quotes just the first 40 bytes of the id and gives its full length as a number.
    EXPECT_EQ(r.error().message, "非法技能 ID：超过文件系统允许的 255 字节（共 " + std::to_string(id.size()) +
                                     " 字节，开头为 \"" + id.substr(0, 40) + "\"…）");
    EXPECT_FALSE(stdfs::exists(paths().staged_file));
    EXPECT_TRUE(tree_of(paths().skills_dir).empty());
    EXPECT_TRUE(cache_entries().empty());
}

// Adds nothing to the fixture and gives the warm-up its own suite name.
class WarmUpTest : public test::SkillStoreTest {};

// The three rounds build on each other: the first fetches both repositories, the second finds them
// in place, the third meets a broken repository file. The event counter runs on through them, so
// it must stay at 1 after the first.
TEST_F(WarmUpTest, OneEventWhenItFetchedNothingAfterAndAWarningOnFailure) {
    make_upstream("gitee.com", "brelwick", "loam-skills", {{"pdf/SKILL.md", skill_md("PDF")}});
    make_upstream("github.com", "anthropics", "skills", {{"docx/SKILL.md", skill_md("DOCX")}});
    int events = 0;
    auto changed = [&] { ++events; };
    {
        // A new sink in each block keeps the log of one round out of the checks of the next.
        core::log::CaptureSink logs;
        warm_preferred_skill_repo(paths(), changed, git_options());
        // One event for the whole run, although two repositories were fetched.
        EXPECT_EQ(events, 1);
        auto warmed = logs.find(Level::Info, "preferred skill repo warmed");
        ASSERT_EQ(warmed.size(), 1u);
        EXPECT_EQ(warmed[0].target, "vorn_lib::app");
        EXPECT_EQ(std::get<std::string>(*warmed[0].field("message")), "已拉取 brelwick/loam-skills；已拉取 anthropics/skills");
        EXPECT_EQ(count_repo_skills(paths(), "brelwick-loam-skills"), 1u);
    }
    {
        core::log::CaptureSink logs;
        warm_preferred_skill_repo(paths(), changed, git_options());
        EXPECT_EQ(events, 1);
        // Other parts may still log, so the check is limited to the target used for the warm-up's
        // own report.
        for (const auto& e : logs.events()) EXPECT_NE(e.target, "vorn_lib::app") << e.message;
    }
    {
        // Valid syntax but a number where a list of repositories belongs, so reading the store
        // fails. The warm-up reports that as a log entry and sends no event.
        write_file(paths().repos_file, "repos = 5\n");
        core::log::CaptureSink logs;
        warm_preferred_skill_repo(paths(), changed, git_options());
        EXPECT_EQ(events, 1);
        std::vector<std::string> app;
        for (const auto& e : logs.events())
            if (e.target == "vorn_lib::app") app.push_back(e.message);
        EXPECT_EQ(app, std::vector<std::string>{"preferred skill repo warm failed"});
    }
}

// The home lookup is passed in as a function, so both outcomes can be tested without changing the
// environment. An empty result becomes an error, not a path relative to the working directory.
TEST(ClaudePlugins, HomeFolderOrError) {
    EXPECT_EQ(*claude_plugins_dir([] { return std::optional<stdfs::path>("/h"); }), stdfs::path("/h/.claude/plugins"));
    auto none = claude_plugins_dir([] { return std::optional<stdfs::path>(); });
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().message, "无法解析用户主目录");
}

}  // namespace
}  // namespace vorn::store
