// The skills folders of client agents from the takeover profiles of a temp HOME.
#include <gtest/gtest.h>

#include "store/client_skill_dirs.hpp"
#include "store/skill_fixture.hpp"
#include "routing/clients/profile_store.hpp"

namespace vorn::store {
namespace {

namespace stdfs = std::filesystem;
using routing::TakeoverProfile;
using test::write_file;

// Client folders are made below the fixture's HOME, so the "~/" entries of a profile resolve to
// real folders, and one that a test does not create stands for a missing one.
class ClientSkillDirsTest : public test::SkillStoreTest {
protected:
    // A folder below HOME with these skills (sub-folders holding SKILL.md).
    stdfs::path skills_folder(const std::string& below, std::initializer_list<const char*> skills = {}) {
        // Created even without skills, so that an empty folder can be told from a missing one.
        auto dir = home() / below;
        stdfs::create_directories(dir);
        for (auto s : skills) write_file(dir / s / "SKILL.md", "x");
        return dir;
    }
    static TakeoverProfile profile(std::string id, std::vector<std::string> skill_dirs = {}) {
        TakeoverProfile p;
        p.id = std::move(id);
        // Copied from p.id because the parameter was moved from on the line above; by_name below
        // sets a different name afterwards.
        p.name = p.id;
        p.skill_dirs = std::move(skill_dirs);
        return p;
    }
};

// One tree on disk serves the whole case table. Comparing vectors fixes the order too: the
// profile's own folders, then ~/.agents/skills, then the settings or OpenCode folders. The
// claude-code profile gets no ~/.agents/skills.
TEST_F(ClientSkillDirsTest, FoldersOfAProfile) {
    const auto own = skills_folder("own", {"a"});
    const auto agents = skills_folder(".agents/skills");
    const auto cfg = skills_folder("cfg/skills");
    const auto cfg2 = skills_folder("cfg2/skills");
    const auto opencode = skills_folder(".config/opencode/skills");
    const auto claude = skills_folder(".claude/skills", {"c1"});
    const auto repo_sub = skills_folder(".dev-agents/repos/E/tools", {"t"});
    // With a readme but no SKILL.md below it, this folder is left out of the OpenCode cases while
    // its sibling tools is listed. The empty skills folder of plugin Q drops out of the Claude
    // Code case in the same way.
    skills_folder(".dev-agents/repos/E/skills");
    write_file(home() / ".dev-agents/repos/E/skills/readme.md", "not a skill");
    const auto flat = skills_folder("flat");
    write_file(flat / "SKILL.md", "a skill file directly inside");
    const auto market = home() / ".claude/plugins/marketplaces/M";
    skills_folder(".claude/plugins/marketplaces/M/plugins/P/skills", {"p"});
    skills_folder(".claude/plugins/marketplaces/M/plugins/Q/skills");
    skills_folder(".claude/plugins/marketplaces/M/external_plugins/R/skills", {"r"});

    struct Case {
        const char* what;
        TakeoverProfile profile;
        std::vector<stdfs::path> expected;
    };
    auto with_settings = profile("mine", {"~/missing", "~/own", "~/own/"});
    with_settings.settings_path = "  ~/cfg  ";
    auto with_dirs = profile("mine");
    // The first existing entry wins: nope is missing, cfg2 is taken, and cfg is not added although
    // it exists.
    with_dirs.settings_dirs = {"~/nope", "~/cfg2", "~/cfg"};
    auto blank_path = with_dirs;
    blank_path.settings_path = "  ";
    auto by_name = profile("x", {"~/own"});
    by_name.name = "My OpenCode";
    const std::vector<Case> cases = {
        {"missing and repeated folders", profile("mine", {"~/missing", "~/own", "~/own/", "~/.agents/skills"}),
         {own, agents}},
        {"settings path", with_settings, {own, agents, cfg}},
        {"first existing settings folder", with_dirs, {agents, cfg2}},
        {"blank settings path", blank_path, {agents, cfg2}},
        {"OpenCode in the id", profile("OpenCode-Dev", {"~/own"}), {own, agents, opencode, claude, repo_sub}},
        {"OpenCode in the name", by_name, {own, agents, opencode, claude, repo_sub}},
        {"Claude Code", profile("claude-code"),
         {claude, market / "plugins/P/skills", market / "external_plugins/R/skills"}},
        {"Codex", profile("CODEX"), {agents}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(client_skill_dirs(c.profile), c.expected);
    }
    EXPECT_EQ(count_skills_in_dir(flat), 0u);
    EXPECT_EQ(count_skills_in_dir(home() / "nosuch"), 0u);
    // One skill each from c1, p and r, summed over the three folders of the Claude Code case.
    EXPECT_EQ(profile_skill_count(profile("claude-code")), 3u);
    EXPECT_EQ(*primary_skill_dir(profile("mine", {"~/own"})), own);
    EXPECT_EQ(resolve_settings_path(with_settings), home() / "cfg");
    auto not_there = profile("mine");
    // This folder is not on disk: the path is expanded without asking whether the result exists.
    not_there.settings_path = "~/later";
    EXPECT_EQ(resolve_settings_path(not_there), home() / "later");
    EXPECT_EQ(resolve_settings_path(profile("mine")), std::nullopt);
}

// A path ending in a folder named skills, in either letter case tried here, is the target itself;
// the others get .claude/skills appended. The relative "proj" lands below HOME, not below the
// working directory.
TEST_F(ClientSkillDirsTest, CustomTargets) {
    EXPECT_EQ(*custom_mount_dir("~/work/app"), home() / "work/app/.claude/skills");
    EXPECT_EQ(*custom_mount_dir(" /x/y/Skills "), stdfs::path("/x/y/Skills"));
    // Paths compare component by component and a trailing slash adds an empty last one, so this
    // shows that the slash is kept.
    EXPECT_EQ(*custom_mount_dir("/x/y/skills/"), stdfs::path("/x/y/skills/"));
    EXPECT_EQ(*custom_mount_dir("proj"), home() / "proj/.claude/skills");
    for (const char* bad : {"", "   "}) {
        auto r = custom_mount_dir(bad);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message, "路径无效");
    }
}

TEST_F(ClientSkillDirsTest, AgentsOfTheProfileStore) {
    skills_folder(".claude/skills", {"one", "two"});
    ASSERT_TRUE(routing::upsert_custom_profile(config_dir(), profile("mine", {"~/own"})));
    auto rows = list_skill_agents(config_dir());
    std::map<std::string, SkillAgent> by_id;
    for (const auto& r : rows) by_id[r.id] = r;
    // Checked first, because operator[] below would insert an empty agent for a missing id.
    ASSERT_TRUE(by_id.contains("claude-code"));
    EXPECT_EQ(by_id["claude-code"], (SkillAgent{"claude-code", "Claude Code", (home() / ".claude/skills").string(), true, 2}));
    EXPECT_FALSE(by_id["codex"].detected);
    EXPECT_EQ(by_id["codex"].skills_dir, (home() / ".agents/skills").string());
    EXPECT_EQ(rows.back().id, "mine");
    // The profile names ~/own, which this test does not create, so the shared folder is reported
    // instead.
    EXPECT_EQ(by_id["mine"].skills_dir, (home() / ".agents/skills").string());

    EXPECT_EQ(*agent_skill_dir(config_dir(), "Claude-Code"), home() / ".claude/skills");
    auto none = agent_skill_dir(config_dir(), "nope");
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().message, "未找到 Agent：nope");
}

}  // namespace
}  // namespace vorn::store
