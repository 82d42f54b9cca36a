// Installing catalogue skills into the staging folder and uninstalling them.
#include <gtest/gtest.h>

#include "core/log/capture.hpp"
#include "store/catalog.hpp"
#include "store/install.hpp"
#include "store/local_skills.hpp"
#include "store/mount.hpp"
#include "store/refresh.hpp"
#include "store/skill_fixture.hpp"
#include "store/store_files.hpp"

namespace vorn::store {
namespace {

namespace stdfs = std::filesystem;
using core::log::Level;
using test::file_text;
using test::skill_md;
using test::tree_of;
using test::write_file;

// Runs installs and uninstalls against a real git repository and compares the folders and records
// they leave behind. A test publishes a repository with add_synced_repo, which fills the cache;
// install_skill then copies one skill's folder from the cache into skills_dir and writes its
// staged record. Mounting makes further copies from there, each carrying a marker file, and a
// later install or uninstall has to carry those along. An upstream edit reaches a copy in a fixed
// order: push, refresh_repo, then install_skill. The captured log is part of the contract too,
// with one outcome event per call.
class InstallTest : public test::SkillStoreTest {
protected:
    // The outcome events of install and uninstall.
    static std::size_t outcomes(const core::log::CaptureSink& logs) {
        std::size_t n = 0;
        // The unmount warning is left out by its message because it accompanies an outcome rather
        // than being one: uninstalling a skill that was not mounted logs the warning and then the
        // success, and that must count as 1.
        for (const auto& e : logs.events())
            if (e.target == install_log_target && e.message != "unmount during uninstall failed") ++n;
        return n;
    }
};

TEST_F(InstallTest, InstallCopiesTheCheckoutAndRecordsIt) {
    // A skill id is the repository id, two underscores, and the skill's path with each slash
    // written as two dashes, so "pdf" becomes r1__pdf and "a/b" becomes r1__a--b.
    add_synced_repo("r1", "team", "r1",
                    {{"pdf/SKILL.md", skill_md("PDF", "Reads PDF files")}, {"pdf/scripts/run.sh", "echo 1\n"},
                     {"a/b/SKILL.md", skill_md("Nested")}});
    core::log::CaptureSink logs;
    auto installed = install_skill(paths(), "r1__pdf", options());
    ASSERT_TRUE(installed) << installed.error().chain();
    // The single true flag says the skill is staged; the three mount flags stay false because
    // installing alone mounts nothing.
    EXPECT_EQ(*installed, (CatalogSkill{"r1__pdf", "PDF", "Reads PDF files", "r1", "team/r1", "pdf", true, false,
                                        false, false}));
    EXPECT_EQ(tree_of(paths().skills_dir / "r1__pdf"), tree_of(paths().cache_dir / "r1" / "pdf"));
    auto staged = load_staged(paths());
    ASSERT_TRUE(staged);
    EXPECT_EQ(staged->skills, (std::map<std::string, StagedSkillRecord>{
                                  {"r1__pdf", {"PDF", "r1", "pdf", "1700000000"}}}));
    auto info = logs.find(Level::Info, "store skill install succeeded");
    ASSERT_EQ(info.size(), 1u);
    EXPECT_EQ(std::get<std::string>(*info[0].field("source")), "r1:pdf");
    EXPECT_EQ(outcomes(logs), 1u);

    // Again after an upstream change: one record, the latest content, no stale file.
    auto work = home() / "work" / "gitee.com" / "team" / "r1";
    stdfs::remove(work / "pdf" / "scripts" / "run.sh");
    // The file was deleted from the work tree by hand, so it must also leave the index; otherwise
    // the next commit would still contain it and the stale-file check below would prove nothing.
    test::must_run({real_git_.string(), "-C", work.string(), "rm", "-q", "--cached", "pdf/scripts/run.sh"});
    commit_and_push(work, {{"pdf/SKILL.md", skill_md("PDF v2")}});
    // The push changes only the remote. Installing reads the cache, so the cache has to be
    // refreshed before the second install can pick up the new content.
    ASSERT_TRUE(refresh_repo(paths(), "r1", git_options()));
    // Moving the clock makes the second install distinguishable: 1700000000 plus 5 gives the
    // installed_at of "1700000005" expected below, which shows that the record was rewritten.
    clock_.advance(std::chrono::seconds(5));
    ASSERT_TRUE(install_skill(paths(), "r1__pdf", options()));
    EXPECT_EQ(tree_of(paths().skills_dir / "r1__pdf"), tree_of(paths().cache_dir / "r1" / "pdf"));
    // tree_of lists files and not folders, so an emptied scripts folder would slip through the
    // comparison above and needs its own check.
    EXPECT_FALSE(stdfs::exists(paths().skills_dir / "r1__pdf" / "scripts"));
    staged = load_staged(paths());
    EXPECT_EQ(staged->skills.size(), 1u);
    EXPECT_EQ(staged->skills.at("r1__pdf").name, "PDF v2");
    EXPECT_EQ(staged->skills.at("r1__pdf").installed_at, "1700000005");

    // A nested skill; the catalogue now shows both as staged.
    ASSERT_TRUE(install_skill(paths(), "r1__a--b", options()));
    EXPECT_EQ(tree_of(paths().skills_dir / "r1__a--b"), tree_of(paths().cache_dir / "r1" / "a" / "b"));
    // The record keeps the path with its slash, "a/b", although the id and the folder name use the
    // dashed form.
    EXPECT_EQ(load_staged(paths())->skills.at("r1__a--b").relative_path, "a/b");
}

// The copies vorn placed follow a re-install: after an upstream change every mounted copy is the
// new staged copy (a deleted file gone, a new one present); a copy that cannot be replaced is
// named and no longer counted as mounted.
TEST_F(InstallTest, AReinstallReplacesTheMountedCopies) {
    add_synced_repo("r1", "team", "r1",
                    {{"pdf/SKILL.md", skill_md("PDF", "v1")}, {"pdf/old.txt", "old"}, {"web/SKILL.md", skill_md("Web")}});
    ASSERT_TRUE(install_skill(paths(), "r1__pdf", options()));
    ASSERT_TRUE(mount_skill(paths(), "r1__pdf", MountTarget::Both, options()));
    const stdfs::path project = home() / "project";
    // With no agent named, the project path alone is the target, and the copy lands in
    // .claude/skills below it. Together with the two client copies this makes three for the
    // re-install to update.
    ASSERT_TRUE(mount_skills(paths(), config_dir(), {"r1__pdf"}, {}, project.string(), clock_));
    const stdfs::path custom = project / ".claude" / "skills" / "pdf";
    ASSERT_TRUE(stdfs::exists(custom / "old.txt"));

    auto work = home() / "work" / "gitee.com" / "team" / "r1";
    // Publishes one more version and brings it into the cache. Each version adds a file named
    // after itself, so a copy's age can be told from its file list; removing old.txt a second time
    // does nothing and raises no error.
    auto change_upstream = [&](const std::string& version) {
        stdfs::remove(work / "pdf" / "old.txt");
        test::must_run({real_git_.string(), "-C", work.string(), "add", "-A"});
        commit_and_push(work, {{"pdf/SKILL.md", skill_md("PDF", version)}, {"pdf/new-" + version + ".txt", version}});
        ASSERT_TRUE(refresh_repo(paths(), "r1", git_options()));
    };
    // Reads the staged tree at the moment of the call, so the same helper gives the expected copy
    // for v2 and later for v3. The marker holds the skill id and a newline.
    auto with_marker = [&] {
        auto t = tree_of(paths().skills_dir / "r1__pdf");
        t[".vorn-mount"] = "r1__pdf\n";
        return t;
    };
    change_upstream("v2");
    auto again = install_skill(paths(), "r1__pdf", options());
    ASSERT_TRUE(again) << again.error().chain();
    // No mount call was made since the upstream change, so these flags show that the re-install
    // kept the existing mounts by itself.
    EXPECT_EQ((std::tuple{again->mounted, again->mounted_claude, again->mounted_codex}), (std::tuple{true, true, true}));
    const auto staged = tree_of(paths().skills_dir / "r1__pdf");
    EXPECT_EQ(staged, tree_of(paths().cache_dir / "r1" / "pdf"));
    EXPECT_FALSE(staged.contains("old.txt"));
    EXPECT_EQ(staged.at("new-v2.txt"), "v2");
    for (const auto& copy : {claude_skills() / "pdf", codex_skills() / "pdf", custom}) EXPECT_EQ(tree_of(copy), with_marker()) << copy;
    // Nothing is left beside the copies.
    for (const auto& dir : {claude_skills(), codex_skills(), custom.parent_path()}) {
        // A directory iterator also reports names that begin with a dot, so a working folder left
        // next to the finished copy would appear in this list.
        std::vector<std::string> names;
        for (const auto& e : stdfs::directory_iterator(dir)) names.push_back(e.path().filename().string());
        EXPECT_EQ(names, std::vector<std::string>{"pdf"}) << dir;
    }

    // The Codex copy became the user's own folder, the custom one is gone: the re-install
    // replaces the Claude Code copy, leaves the user's folder alone and says so, and the store
    // no longer counts either as mounted.
    write_file(codex_skills() / "pdf" / ".vorn-mount", "someone-else\n");
    stdfs::remove_all(custom);
    change_upstream("v3");
    core::log::CaptureSink logs;
    auto partly = install_skill(paths(), "r1__pdf", options());
    // An error here does not mean that nothing happened: the staged copy and the Claude Code copy
    // are already at v3. It reports that one mounted copy could not follow.
    ASSERT_FALSE(partly);
    // The Codex path appears twice, once as the name of the copy and once inside the reason. The
    // vanished custom copy is not mentioned, since a missing folder is only logged as a warning.
    EXPECT_EQ(partly.error().message, "技能已重新安装，但以下挂载副本未能更新，已取消其挂载记录：" +
                                          (codex_skills() / "pdf").string() + "（目标目录已存在且不是 VORN 挂载的该技能：" +
                                          (codex_skills() / "pdf").string() + "）");
    EXPECT_EQ(tree_of(claude_skills() / "pdf"), with_marker());
    EXPECT_EQ(tree_of(claude_skills() / "pdf").at("new-v3.txt"), "v3");
    EXPECT_EQ(file_text(codex_skills() / "pdf" / "new-v2.txt"), "v2");
    EXPECT_FALSE(stdfs::exists(codex_skills() / "pdf" / "new-v3.txt"));
    EXPECT_FALSE(stdfs::exists(custom));
    EXPECT_EQ(logs.find(Level::Warn, "mounted copy is gone; record dropped").size(), 1u);
    const auto record = load_mounted(paths())->skills.at("r1__pdf");
    // Codex has to disappear from the agents map and from codex_folder alike, because either of
    // them can mark a record as mounted there.
    EXPECT_EQ(record.agents, (std::map<std::string, std::string>{{"claude-code", "pdf"}}));
    EXPECT_FALSE(record.codex_folder);
    EXPECT_TRUE(record.custom_paths.empty());
    auto catalog = list_catalog(paths());
    ASSERT_TRUE(catalog);
    auto entry = std::find_if(catalog->begin(), catalog->end(), [](const CatalogSkill& c) { return c.id == "r1__pdf"; });
    ASSERT_NE(entry, catalog->end());
    EXPECT_EQ(entry->description, "v3");
    // The overall flag remains true as long as one client copy is left, here the one for Claude
    // Code.
    EXPECT_EQ((std::tuple{entry->mounted, entry->mounted_claude, entry->mounted_codex}), (std::tuple{true, true, false}));
}

// Version-control folders that a repository carries inside a skill stay in the cache.
TEST_F(InstallTest, VersionControlFoldersStayInTheCache) {
    add_synced_repo("r1", "team", "r1",
                    {{"pdf/SKILL.md", skill_md("PDF")}, {"pdf/.svn/entries", "svn"}, {"pdf/.hg/store", "hg"},
                     {"pdf/lib/.svn/entries", "svn"}, {"pdf/lib/a.txt", "a"}});
    // Confirms that the checkout really holds the folder; without this, its absence from the
    // staged copy could simply mean that it was never committed.
    ASSERT_TRUE(stdfs::exists(paths().cache_dir / "r1" / "pdf" / ".svn" / "entries"));
    ASSERT_TRUE(install_skill(paths(), "r1__pdf", options()));
    ASSERT_TRUE(mount_skill(paths(), "r1__pdf", MountTarget::Both, options()));
    const std::map<std::string, std::string> files{{"SKILL.md", skill_md("PDF")}, {"lib/a.txt", "a"}};
    // Compared with a literal map and not with the cache, since the two differ on purpose here.
    // The .svn folder inside lib shows that the filter also works below the skill's top folder.
    EXPECT_EQ(tree_of(paths().skills_dir / "r1__pdf"), files);
    auto marked = files;
    marked[".vorn-mount"] = "r1__pdf\n";
    EXPECT_EQ(tree_of(claude_skills() / "pdf"), marked);
    EXPECT_EQ(tree_of(codex_skills() / "pdf"), marked);
}

TEST_F(InstallTest, Refusals) {
    add_synced_repo("r1", "team", "r1", {{"pdf/SKILL.md", skill_md("PDF")}});
    // Kept as raw text, so that a refused install which rewrites the staged record in any way is
    // noticed, even if the entries stay the same.
    const std::string staged_before = file_text(paths().staged_file);
    struct Case {
        std::string id;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"a/b", "非法技能 ID：\"a/b\""},
        {"..", "非法技能 ID：\"..\""},
        {"r1__nosuch", "未找到技能：r1__nosuch"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        core::log::CaptureSink logs;
        auto r = install_skill(paths(), c.id, options());
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message, c.message);
        EXPECT_EQ(logs.find(Level::Warn, "store skill install failed").size(), 1u);
        EXPECT_EQ(outcomes(logs), 1u);
    }
    EXPECT_EQ(file_text(paths().staged_file), staged_before);

    // The id is checked before anything is read.
    write_file(paths().repos_file, "not toml [");
    // With an unreadable repository list, a malformed id still gets the id error, while a
    // well-formed one gets an error other than "not found": a failed read must not pass for a
    // missing skill.
    EXPECT_EQ(install_skill(paths(), "a/b", options()).error().message, "非法技能 ID：\"a/b\"");
    EXPECT_NE(install_skill(paths(), "r1__pdf", options()).error().message, "未找到技能：r1__pdf");

    // A path that is not in the cache.
    auto missing = skill_source_dir(paths(), "r1", "gone/x");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message, "技能源目录不存在，请先刷新仓库");
    auto nested = skill_source_dir(paths(), "r1", "pdf");
    ASSERT_TRUE(nested);
    EXPECT_EQ(*nested, paths().cache_dir / "r1" / "pdf");
}

TEST_F(InstallTest, Uninstall) {
    add_synced_repo("r1", "team", "r1", {{"pdf/SKILL.md", skill_md("PDF")}, {"doc/SKILL.md", skill_md("Doc")}});
    {
        core::log::CaptureSink logs;
        // Uninstalling something that was never installed succeeds. The failed unmount inside it
        // is only logged, so a caller can repeat an uninstall without handling a special case.
        ASSERT_TRUE(uninstall_skill(paths(), "never", options()));
        auto warned = logs.find(Level::Warn, "unmount during uninstall failed");
        ASSERT_EQ(warned.size(), 1u);
        EXPECT_EQ(std::get<std::string>(*warned[0].field("error")), "技能未挂载：never");
        EXPECT_EQ(logs.find(Level::Info, "store skill uninstall succeeded").size(), 1u);
        EXPECT_EQ(outcomes(logs), 1u);
    }
    ASSERT_TRUE(install_skill(paths(), "r1__pdf", options()));
    ASSERT_TRUE(install_skill(paths(), "r1__doc", options()));
    // The two skills are mounted differently so that the checks below can tell a targeted removal
    // from a sweep: pdf must leave Codex while doc keeps its copy and its record.
    ASSERT_TRUE(mount_skill(paths(), "r1__pdf", MountTarget::Codex, options()));
    ASSERT_TRUE(mount_skill(paths(), "r1__doc", MountTarget::Both, options()));
    {
        core::log::CaptureSink logs;
        ASSERT_TRUE(uninstall_skill(paths(), "r1__pdf", options()));
        EXPECT_TRUE(logs.find(Level::Warn, "unmount during uninstall failed").empty());
    }
    EXPECT_FALSE(stdfs::exists(paths().skills_dir / "r1__pdf"));
    EXPECT_FALSE(stdfs::exists(codex_skills() / "pdf"));
    EXPECT_TRUE(stdfs::exists(claude_skills() / "doc"));
    auto staged = load_staged(paths());
    EXPECT_EQ(staged->skills.size(), 1u);
    auto mounted = load_mounted(paths());
    EXPECT_FALSE(mounted->skills.contains("r1__pdf"));
    EXPECT_TRUE(mounted->skills.contains("r1__doc"));

    core::log::CaptureSink logs;
    // The string is a, one backslash, b. A malformed id is a real failure for uninstall, unlike
    // the well-formed but unknown id above.
    auto bad = uninstall_skill(paths(), "a\\b", options());
    ASSERT_FALSE(bad);
    EXPECT_EQ(logs.find(Level::Warn, "store skill uninstall failed").size(), 1u);
}

}  // namespace
}  // namespace vorn::store
