// Local skills: listing, authoring, and mounting into agents' and custom folders.
#include <gtest/gtest.h>

#include "store/client_skill_dirs.hpp"
#include "store/install.hpp"
#include "store/local_skills.hpp"
#include "store/mount.hpp"
#include "store/skill_fixture.hpp"
#include "store/store_files.hpp"
#include "routing/clients/profile_store.hpp"

namespace vorn::store {
namespace {

namespace stdfs = std::filesystem;
using test::file_text;
using test::skill_md;
using test::tree_of;
using test::write_file;

// Checks how skills in the local library are created, listed, mounted and unmounted, and how the
// resulting views are written as JSON. The fixture stages skills by hand, so these tests need no
// repository. mount_skills copies a staged folder into agents' folders or a project's
// .claude/skills, adds a marker and records each placement; unmount_skills undoes that by the same
// record. list_local_skills joins the staged records, the SKILL.md files and the mount records
// into one view per skill.
class LocalSkillsTest : public test::SkillStoreTest {
protected:
    // Stages a skill by hand: skills/<id> with its SKILL.md and the record.
    void stage(const std::string& id, const std::string& name, const std::string& relative_path,
               const std::string& repo_id = "r1") {
        // The description is long enough to draw no suggestion of its own, which leaves the
        // missing triggers as the only one the listing test has to expect.
        write_file(paths().skills_dir / id / "SKILL.md", skill_md(name, "描述写得足够长，超过二十个字符，不会触发提示的那种"));
        // The record is loaded, extended and saved again, so skills staged earlier in the same
        // test are kept.
        auto staged = load_staged(paths());
        staged->skills[id] = {name, repo_id, relative_path, "1"};
        ASSERT_TRUE(save_staged(paths(), *staged));
    }
    // The expected mounted copy is derived from the staged folder as it is now, plus the marker. A
    // test that alters the staged files has to call this after the change.
    std::map<std::string, std::string> placed(const std::string& id) {
        auto t = tree_of(paths().skills_dir / id);
        t[".vorn-mount"] = id + "\n";
        return t;
    }
};

TEST_F(LocalSkillsTest, CreateALocalSkill) {
    auto created = create_local_skill(paths(), "  PDF 报告 v2 ", clock_);
    ASSERT_TRUE(created) << created.error().chain();
    // The outer spaces are gone from the name, and the id is "local__" plus the slug pdf-v2. The
    // fresh template leaves its triggers empty, which is why a new skill already comes with a
    // suggestion.
    EXPECT_EQ(*created, (SkillView{"local__pdf-v2", "PDF 报告 v2",
                                   "说明这个技能做什么、什么时候用（建议写清适用场景与触发条件）。", "local", "本地自建",
                                   "pdf-v2", {}, {}, true, {}, {"triggers 为空：填入用户可能说出的词，Agent 更容易命中本技能"}}));
    const auto md = paths().skills_dir / "local__pdf-v2" / "SKILL.md";
    // The generated file must match the golden file byte for byte, so a change to the template
    // needs the same change there.
    EXPECT_EQ(file_text(md), file_text(stdfs::path(VORN_SOURCE_DIR) / "tests/store/golden/local_skill.md"));
    EXPECT_EQ(load_staged(paths())->skills.at("local__pdf-v2"),
              (StagedSkillRecord{"PDF 报告 v2", "local", "pdf-v2", "1700000000"}));

    // Again: refused, the folder untouched.
    write_file(md, "edited");
    // Without the outer spaces the name still gives the slug pdf-v2, so it meets the existing id.
    // The edited text would be lost if the refusal came after writing the template.
    auto again = create_local_skill(paths(), "PDF 报告 v2", clock_);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message, "本地技能已存在：local__pdf-v2");
    EXPECT_EQ(file_text(md), "edited");

    auto chinese = create_local_skill(paths(), "周报助手", clock_);
    ASSERT_TRUE(chinese);
    // None of the characters survive in the slug, so the id falls back to "skill-" and the clock's
    // seconds.
    EXPECT_EQ(chinese->id, "local__skill-1700000000");
    // A blank name is refused outright and does not reach that fallback.
    EXPECT_EQ(create_local_skill(paths(), "  ", clock_).error().message, "技能名称不能为空");

    struct Slug {
        const char* name;
        const char* slug;
    };
    // Underscores, dashes and spaces, the wide U+3000 included, become a dash; runs shrink to one
    // and the ends are trimmed, so "--x  y--" gives "x-y". Other non-ASCII characters vanish
    // without leaving a dash: "Ünïcode 9" gives "ncode-9".
    for (const auto& c : std::vector<Slug>{{"A_b-c d", "a-b-c-d"}, {"--x  y--", "x-y"}, {"a\u3000b", "a-b"},
                                           {"Ünïcode 9", "ncode-9"}, {"报告", ""}}) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(local_skill_slug(c.name), c.slug);
    }
}

TEST_F(LocalSkillsTest, MountIntoAgentsAndACustomFolder) {
    stage("r1__a", "A", "docs/alpha");
    stage("r1__b", "B", "x/b:c");  // the leaf is no folder name: the id is
    auto n = mount_skills(paths(), config_dir(), {"r1__a", "r1__b"}, {"claude-code", "codex"}, std::nullopt, clock_);
    ASSERT_TRUE(n) << n.error().chain();
    // The result counts placements and not skills: two skills in two agents make 4.
    EXPECT_EQ(*n, 4u);
    EXPECT_EQ(tree_of(claude_skills() / "alpha"), placed("r1__a"));
    EXPECT_EQ(tree_of(codex_skills() / "alpha"), placed("r1__a"));
    EXPECT_EQ(tree_of(claude_skills() / "r1__b"), placed("r1__b"));
    EXPECT_EQ(tree_of(codex_skills() / "r1__b"), placed("r1__b"));
    auto record = load_mounted(paths())->skills.at("r1__a");
    // The folder name is stored twice over, in the single fields and in the agents map, and both
    // forms have to agree after a mount.
    EXPECT_EQ(record, (MountedSkillRecord{"alpha", "alpha", "alpha", "1700000000",
                                          {{"claude-code", "alpha"}, {"codex", "alpha"}}, {}}));

    // A custom project folder reached through a link: keyed by its canonical path.
    stdfs::create_directories(home() / "proj");
    stdfs::create_symlink(home() / "proj", home() / "proj-link");
    // The argument passes through three steps before it is used: the spaces are trimmed, the tilde
    // is expanded to the home folder, and the link is resolved.
    auto custom = mount_skills(paths(), config_dir(), {"r1__a"}, {}, " ~/proj-link ", clock_);
    ASSERT_TRUE(custom) << custom.error().chain();
    EXPECT_EQ(*custom, 1u);
    const auto target = home() / "proj/.claude/skills";
    EXPECT_EQ(tree_of(target / "alpha"), placed("r1__a"));
    // canonical fails on a path that does not exist, so the key can only be computed after the
    // mount has created the folder.
    const std::string key = stdfs::canonical(target).string();
    EXPECT_EQ(load_mounted(paths())->skills.at("r1__a").custom_paths,
              (std::map<std::string, std::string>{{key, "alpha"}}));

    // The third agent is unknown: the earlier placements stay.
    stdfs::remove_all(claude_skills());
    auto failed = mount_skills(paths(), config_dir(), {"r1__a"}, {"claude-code", "codex", "nope"}, std::nullopt, clock_);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message, "未找到 Agent：nope");
    // The Claude Code folder was deleted just before the failing call, so finding the marker
    // proves that this call placed the copy before it came to the unknown agent. A failed
    // mount_skills can therefore leave part of its work done.
    EXPECT_TRUE(stdfs::exists(claude_skills() / "alpha" / ".vorn-mount"));

    // The listing.
    stage("r1__c", "apple", "c");
    ASSERT_TRUE(create_local_skill(paths(), "Banana", clock_));
    // Removes only the file and leaves the staged record, so the listing has to take this skill's
    // name from the record.
    stdfs::remove(paths().skills_dir / "r1__b" / "SKILL.md");
    // The profile's skill_dirs entry is what gives the custom agent a place to mount into; its id
    // is then accepted as an agent name.
    ASSERT_TRUE(routing::upsert_custom_profile(config_dir(), [] {
        routing::TakeoverProfile p;
        p.id = "mine";
        p.name = "My Agent";
        p.skill_dirs = {"~/mine-skills"};
        return p;
    }()));
    stdfs::create_directories(home() / "mine-skills");
    // "MINE" finds the profile "mine" regardless of case, and the path with its ".." is stored in
    // canonical form. One agent and one folder make 2 placements.
    ASSERT_EQ(*mount_skills(paths(), config_dir(), {"r1__a"}, {"MINE"}, "/tmp/../" + (home() / "other").string(), clock_),
              2u);
    auto list = list_local_skills(paths(), config_dir());
    ASSERT_TRUE(list) << list.error().chain();
    std::vector<std::string> names;
    for (const auto& v : *list) names.push_back(v.name);
    // Sorting ignores case. A plain byte order would put "apple" last, after "Banana".
    EXPECT_EQ(names, (std::vector<std::string>{"A", "apple", "B", "Banana"}));
    const auto& a = (*list)[0];
    EXPECT_EQ(a.mounted_agents, (std::vector<MountedAgent>{{"claude-code", "Claude Code"}, {"codex", "Codex ChatGPT"},
                                                           {"mine", "My Agent"}}));
    std::vector<std::string> sorted_paths{key, stdfs::canonical(home() / "other/.claude/skills").string()};
    // The listing sorts its paths and does not keep the order of mounting: the folder under
    // "other" was mounted last but comes before the one under "proj".
    std::sort(sorted_paths.begin(), sorted_paths.end());
    EXPECT_EQ(a.mounted_paths, sorted_paths);
    EXPECT_EQ(a.repo_label, "r1");
    EXPECT_FALSE(a.is_local);
    EXPECT_EQ(a.suggestions, std::vector<std::string>{"未声明触发词：建议补 triggers 字段（如 triggers: 生成周报, 总结会议）"});
    const auto& b = (*list)[2];
    EXPECT_EQ(b.name, "B");
    EXPECT_TRUE(b.triggers.empty());
    EXPECT_EQ(b.description, std::nullopt);
    // An unreadable SKILL.md yields this one suggestion alone; the hint about missing triggers is
    // not added to it.
    EXPECT_EQ(b.suggestions, std::vector<std::string>{"SKILL.md 缺失或不可读，建议补一份标准技能说明"});
    EXPECT_EQ((*list)[3].repo_label, "本地自建");
    EXPECT_TRUE((*list)[3].is_local);
}

TEST_F(LocalSkillsTest, MountRefusals) {
    stage("r1__a", "A", "docs/pdf");
    write_file(claude_skills() / "pdf" / "SKILL.md", "the user's own");
    stage("r1__gone", "Gone", "gone");
    // Deletes the folder but keeps the record, which separates "reinstall it" from "not staged" in
    // the cases below.
    stdfs::remove_all(paths().skills_dir / "r1__gone");
    struct Case {
        const char* what;
        std::vector<std::string> skills;
        std::vector<std::string> agents;
        std::optional<std::string> custom;
        std::string message;
    };
    // A custom path made only of spaces counts as no target, and a malformed id is reported as
    // such before it could be called not staged.
    const std::vector<Case> cases = {
        {"no skill", {}, {"codex"}, std::nullopt, "请至少选择一个技能"},
        {"no target", {"r1__a"}, {}, "  ", "请选择 Agent，或填写项目/自定义目录"},
        {"not staged", {"x"}, {"codex"}, std::nullopt, "技能未入库：x"},
        {"folder gone", {"r1__gone"}, {"codex"}, std::nullopt, "本地技能目录不存在，请重新安装：r1__gone"},
        {"bad id", {"a/b"}, {"codex"}, std::nullopt, "非法技能 ID：\"a/b\""},
        {"user's own folder", {"r1__a"}, {"claude-code"}, std::nullopt,
         "目标目录已存在且不是 VORN 挂载的该技能：" + (claude_skills() / "pdf").string()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto r = mount_skills(paths(), config_dir(), c.skills, c.agents, c.custom, clock_);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message, c.message);
        // Checked after each case: a refusal must not even create the mount record file, so the
        // cases also cannot influence one another.
        EXPECT_FALSE(stdfs::exists(paths().mounted_file));
        EXPECT_EQ(file_text(claude_skills() / "pdf" / "SKILL.md"), "the user's own");
    }
}

TEST_F(LocalSkillsTest, Unmount) {
    stage("r1__a", "A", "docs/alpha");
    ASSERT_TRUE(mount_skills(paths(), config_dir(), {"r1__a"}, {"claude-code"}, "~/proj", clock_));
    const std::string before = file_text(paths().mounted_file);
    // One skill is not mounted in Codex and the other has no record at all. Both are skipped,
    // giving a count of 0 and an untouched file instead of an error.
    auto never = unmount_skills(paths(), config_dir(), {"r1__a", "r1__x"}, {"codex"}, std::nullopt);
    ASSERT_TRUE(never);
    EXPECT_EQ(*never, 0u);
    EXPECT_EQ(file_text(paths().mounted_file), before);

    auto both = unmount_skills(paths(), config_dir(), {"r1__a"}, {"claude-code"}, "~/proj");
    ASSERT_TRUE(both) << both.error().chain();
    EXPECT_EQ(*both, 2u);
    EXPECT_FALSE(stdfs::exists(claude_skills() / "alpha"));
    EXPECT_FALSE(stdfs::exists(home() / "proj/.claude/skills/alpha"));
    // When its last placement goes, the whole entry is dropped instead of staying behind empty.
    EXPECT_TRUE(load_mounted(paths())->skills.empty());

    // An older record holding only `codex_folder`, taken out for "CODEX".
    write_file(codex_skills() / "old" / ".vorn-mount", "r1__a\n");
    // The agents map is left empty on purpose, so the folder can be found only through
    // codex_folder. Its name, "old", also differs from the skill's leaf "alpha", so it must come
    // from the record.
    MountedSkillRecord old;
    old.codex_folder = "old";
    ASSERT_TRUE(save_mounted(paths(), MountedMeta{{{"r1__a", old}}}));
    EXPECT_EQ(*unmount_skills(paths(), config_dir(), {"r1__a"}, {"CODEX"}, std::nullopt), 1u);
    EXPECT_FALSE(stdfs::exists(codex_skills() / "old"));
    EXPECT_TRUE(load_mounted(paths())->skills.empty());

    EXPECT_EQ(unmount_skills(paths(), config_dir(), {}, {"codex"}, std::nullopt).error().message, "请至少选择一个技能");
}

// Pins the exact JSON text, including the order of the keys. An absent optional is written as null
// with its key kept, an empty list as [], and the agents stay in the order given, b before a.
TEST(SkillViews, Records) {
    SkillView nowhere{"id", "n", std::nullopt, "r", "r", "p", {}, {}, false, {}, {}};
    FilePreview none{std::nullopt, false, std::nullopt, false, "未找到配置文件", {"/h/.claude/settings.json"}};
    PluginEntry plain{"p", "/h/p", std::nullopt};
    SkillFolderEntry folder{"f", "n", std::nullopt, "/h/f", std::nullopt, std::nullopt, false};
    SkillView mounted{"id", "n", "d", "r", "r", "p", {{"b", "B"}, {"a", "A"}}, {"/x"}, true, {"t"}, {"s"}};
    struct Case {
        std::string got;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {view_json(nowhere),
         R"({"id":"id","name":"n","description":null,"repo_id":"r","repo_label":"r","relative_path":"p",)"
         R"("mounted_agents":[],"mounted_paths":[],"is_local":false,"triggers":[],"suggestions":[]})"},
        {view_json(mounted),
         R"({"id":"id","name":"n","description":"d","repo_id":"r","repo_label":"r","relative_path":"p",)"
         R"("mounted_agents":[{"id":"b","name":"B"},{"id":"a","name":"A"}],"mounted_paths":["/x"],"is_local":true,)"
         R"("triggers":["t"],"suggestions":["s"]})"},
        {view_json(none),
         R"({"path":null,"exists":false,"content":null,"truncated":false,"error":"未找到配置文件",)"
         R"("candidates":["/h/.claude/settings.json"]})"},
        {view_json(plain), R"({"name":"p","path":"/h/p","source":null})"},
        {view_json(folder),
         R"({"folder":"f","name":"n","description":null,"path":"/h/f","vorn_mark":null,"vorn_skill_id":null,)"
         R"("in_library":false})"},
        {view_json(SkillAgent{"codex", "Codex", "/h/.agents/skills", false, 0}),
         R"({"id":"codex","name":"Codex","skills_dir":"/h/.agents/skills","detected":false,"skills_count":0})"},
        {core::json::write(view_value(nowhere)), view_json(nowhere)},
    };
    // The last case ties the two forms together: writing the result of view_value must give the
    // same text as view_json.
    for (const auto& c : cases) EXPECT_EQ(c.got, c.expected);
}

}  // namespace
}  // namespace vorn::store
