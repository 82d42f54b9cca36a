// Installing catalogue skills into the staging folder and uninstalling them.
#include <gtest/gtest.h>

#include "core/log/capture.hpp"
#include "store/install.hpp"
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

class InstallTest : public test::SkillStoreTest {
protected:
    // The outcome events of install and uninstall.
    static std::size_t outcomes(const core::log::CaptureSink& logs) {
        std::size_t n = 0;
        for (const auto& e : logs.events())
            if (e.target == install_log_target && e.message != "unmount during uninstall failed") ++n;
        return n;
    }
};

TEST_F(InstallTest, InstallCopiesTheCheckoutAndRecordsIt) {
    add_synced_repo("r1", "team", "r1",
                    {{"pdf/SKILL.md", skill_md("PDF", "Reads PDF files")}, {"pdf/scripts/run.sh", "echo 1\n"},
                     {"a/b/SKILL.md", skill_md("Nested")}});
    core::log::CaptureSink logs;
    auto installed = install_skill(paths(), "r1__pdf", options());
    ASSERT_TRUE(installed) << installed.error().chain();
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
    test::must_run({real_git_.string(), "-C", work.string(), "rm", "-q", "--cached", "pdf/scripts/run.sh"});
    commit_and_push(work, {{"pdf/SKILL.md", skill_md("PDF v2")}});
    ASSERT_TRUE(refresh_repo(paths(), "r1", git_options()));
    clock_.advance(std::chrono::seconds(5));
    ASSERT_TRUE(install_skill(paths(), "r1__pdf", options()));
    EXPECT_EQ(tree_of(paths().skills_dir / "r1__pdf"), tree_of(paths().cache_dir / "r1" / "pdf"));
    EXPECT_FALSE(stdfs::exists(paths().skills_dir / "r1__pdf" / "scripts"));
    staged = load_staged(paths());
    EXPECT_EQ(staged->skills.size(), 1u);
    EXPECT_EQ(staged->skills.at("r1__pdf").name, "PDF v2");
    EXPECT_EQ(staged->skills.at("r1__pdf").installed_at, "1700000005");

    // A nested skill; the catalogue now shows both as staged.
    ASSERT_TRUE(install_skill(paths(), "r1__a--b", options()));
    EXPECT_EQ(tree_of(paths().skills_dir / "r1__a--b"), tree_of(paths().cache_dir / "r1" / "a" / "b"));
    EXPECT_EQ(load_staged(paths())->skills.at("r1__a--b").relative_path, "a/b");
}

TEST_F(InstallTest, Refusals) {
    add_synced_repo("r1", "team", "r1", {{"pdf/SKILL.md", skill_md("PDF")}});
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
        ASSERT_TRUE(uninstall_skill(paths(), "never", options()));
        auto warned = logs.find(Level::Warn, "unmount during uninstall failed");
        ASSERT_EQ(warned.size(), 1u);
        EXPECT_EQ(std::get<std::string>(*warned[0].field("error")), "技能未挂载：never");
        EXPECT_EQ(logs.find(Level::Info, "store skill uninstall succeeded").size(), 1u);
        EXPECT_EQ(outcomes(logs), 1u);
    }
    ASSERT_TRUE(install_skill(paths(), "r1__pdf", options()));
    ASSERT_TRUE(install_skill(paths(), "r1__doc", options()));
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
    auto bad = uninstall_skill(paths(), "a\\b", options());
    ASSERT_FALSE(bad);
    EXPECT_EQ(logs.find(Level::Warn, "store skill uninstall failed").size(), 1u);
}

}  // namespace
}  // namespace vorn::store
