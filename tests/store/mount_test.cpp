// Mounting staged skills into Claude Code and Codex, the marker rule, and the mount records.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include "core/log/capture.hpp"
#include "store/install.hpp"
#include "store/leftovers.hpp"
#include "store/mount.hpp"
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

// Follows staged skills into the Claude Code and Codex folders and out again, and checks that disk
// and records stay in step. mount_skill copies the staged folder, adds a marker with the skill id
// and updates the mount record; unmount_skill deletes a folder only when its marker matches, and
// then updates the record. tidy_store clears up after a run that died halfway, which is tested by
// ending a forked child at chosen steps. The last two tests cover the naming rules and record
// helpers without a store.
class MountTest : public test::SkillStoreTest {
protected:
    // The base fixture is set up first because the paths, the options and the repository helper
    // used here belong to it.
    void SetUp() override {
        SkillStoreTest::SetUp();
        // Two of the skills share the leaf "pdf" and would want the same folder name in a client,
        // which the collision tests below rely on.
        add_synced_repo("r1", "team", "r1",
                        {{"docs/pdf/SKILL.md", skill_md("PDF")}, {"docs/pdf/ref.md", "ref"},
                         {"other/pdf/SKILL.md", skill_md("Other PDF")}, {"web/SKILL.md", skill_md("Web")}});
        // Mounting works from the staging folder, so each skill must be installed first. A fatal
        // failure in SetUp also keeps the test body from running.
        for (const char* id : {"r1__docs--pdf", "r1__other--pdf", "r1__web"})
            ASSERT_TRUE(install_skill(paths(), id, options()));
    }
    // The staged tree plus the marker.
    std::map<std::string, std::string> mounted_tree(const std::string& id) {
        auto t = tree_of(paths().skills_dir / id);
        t[".vorn-mount"] = id + "\n";
        return t;
    }
};

TEST_F(MountTest, BothClientsThenCodexOut) {
    auto mounted = mount_skill(paths(), "r1__docs--pdf", MountTarget::Both, options());
    ASSERT_TRUE(mounted) << mounted.error().chain();
    // The repository label in this view is the plain id "r1", whereas the view returned by
    // install_skill shows "team/r1".
    EXPECT_EQ(*mounted, (CatalogSkill{"r1__docs--pdf", "PDF", std::nullopt, "r1", "r1", "docs/pdf", true, true, true,
                                      true}));
    EXPECT_EQ(tree_of(claude_skills() / "pdf"), mounted_tree("r1__docs--pdf"));
    EXPECT_EQ(tree_of(codex_skills() / "pdf"), mounted_tree("r1__docs--pdf"));
    MountedSkillRecord both{"pdf", "pdf", "pdf", "1700000000", {{"claude-code", "pdf"}, {"codex", "pdf"}}, {}};
    EXPECT_EQ(load_mounted(paths())->skills.at("r1__docs--pdf"), both);

    // Mounting again replaces our copy.
    write_file(claude_skills() / "pdf" / "stray.txt", "x");
    ASSERT_TRUE(mount_skill(paths(), "r1__docs--pdf", MountTarget::Claude, options()));
    // The stray file is gone, so a repeated mount replaces the whole folder and does not merge
    // into it.
    EXPECT_EQ(tree_of(claude_skills() / "pdf"), mounted_tree("r1__docs--pdf"));

    // The second mount named only Claude Code, yet Codex can still be unmounted here: mounting to
    // one client leaves the other's placement in the record.
    ASSERT_TRUE(unmount_skill(paths(), "r1__docs--pdf", MountTarget::Codex, options()));
    EXPECT_FALSE(stdfs::exists(codex_skills() / "pdf"));
    EXPECT_TRUE(stdfs::exists(claude_skills() / "pdf" / "SKILL.md"));
    auto flags = skill_mount_flags(*load_mounted(paths()), "r1__docs--pdf");
    // The flags are Claude Code, Codex, and mounted in some agent, in that order.
    EXPECT_EQ(flags, (SkillMountFlags{true, false, true}));

    ASSERT_TRUE(unmount_skill(paths(), "r1__docs--pdf", MountTarget::Claude, options()));
    EXPECT_FALSE(stdfs::exists(claude_skills() / "pdf"));
    EXPECT_TRUE(load_mounted(paths())->skills.empty());
    // Once the record is gone, unmounting through this function is an error. unmount_skills, the
    // batch form, returns a count of 0 for the same situation.
    EXPECT_EQ(unmount_skill(paths(), "r1__docs--pdf", MountTarget::Both, options()).error().message,
              "技能未挂载：r1__docs--pdf");
}

TEST_F(MountTest, FoldersThatAreNotOursAreNeverReplacedOrDeleted) {
    write_file(claude_skills() / "pdf" / "SKILL.md", "the user's own");
    // Creates the mount record first, so that the comparison of its text below starts from a real
    // entry and would show a rewrite.
    ASSERT_TRUE(mount_skill(paths(), "r1__web", MountTarget::Codex, options()));
    const std::string mounted_before = file_text(paths().mounted_file);
    for (const char* id : {"r1__docs--pdf", "r1__other--pdf"}) {
        SCOPED_TRACE(id);
        auto refused = mount_skill(paths(), id, MountTarget::Both, options());
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().message, "目标目录已存在且不是 VORN 挂载的该技能：" + (claude_skills() / "pdf").string());
        EXPECT_EQ(tree_of(claude_skills() / "pdf"), (std::map<std::string, std::string>{{"SKILL.md", "the user's own"}}));
        // The Codex folder was free, but Claude Code's was not. All targets have to be checked
        // before the first copy is made, or a refused mount would leave half a result.
        EXPECT_FALSE(stdfs::exists(codex_skills() / "pdf"));
        EXPECT_EQ(file_text(paths().mounted_file), mounted_before);
    }

    // Two catalogue skills with one leaf: the second is refused where the first is mounted.
    stdfs::remove_all(claude_skills() / "pdf");
    ASSERT_TRUE(mount_skill(paths(), "r1__docs--pdf", MountTarget::Codex, options()));
    // The folder in the way was placed by the store, but its marker names r1__docs--pdf. A marker
    // has to match the very skill being mounted, not merely exist.
    auto second = mount_skill(paths(), "r1__other--pdf", MountTarget::Codex, options());
    ASSERT_FALSE(second);
    EXPECT_EQ(tree_of(codex_skills() / "pdf"), mounted_tree("r1__docs--pdf"));

    // A recorded folder that lost its marker stays; the record goes.
    stdfs::remove(codex_skills() / "pdf" / ".vorn-mount");
    core::log::CaptureSink logs;
    // Unmounting succeeds although nothing is deleted: without the marker the folder counts as the
    // user's, so only the record is removed and a warning names the path.
    ASSERT_TRUE(unmount_skill(paths(), "r1__docs--pdf", MountTarget::Codex, options()));
    EXPECT_TRUE(stdfs::exists(codex_skills() / "pdf" / "SKILL.md"));
    auto warned = logs.find(Level::Warn, "mounted folder is not ours; left in place");
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_EQ(std::get<std::string>(*warned[0].field("path")), (codex_skills() / "pdf").string());
    EXPECT_FALSE(load_mounted(paths())->skills.contains("r1__docs--pdf"));

    // A link in the client folder is never followed by the mount.
    write_file(home() / "elsewhere" / "keep.txt", "keep");
    stdfs::create_symlink(home() / "elsewhere", claude_skills() / "web");
    EXPECT_FALSE(mount_skill(paths(), "r1__web", MountTarget::Claude, options()));
    // The file behind the link must survive. Replacing through the link would have deleted or
    // overwritten content outside the client's folder.
    EXPECT_EQ(file_text(home() / "elsewhere" / "keep.txt"), "keep");
}

// Every entry of the clients' skills folders is a copy mounted.json places there, and every
// entry of the store's staging folder a skill staged.json names.
void expect_records_and_disk_agree(const StorePaths& paths, const stdfs::path& claude, const stdfs::path& codex) {
    auto mounted = load_mounted(paths);
    ASSERT_TRUE(mounted);
    for (const auto& [dir, codex_side] : {std::pair{claude, false}, std::pair{codex, true}}) {
        std::error_code ec;
        // The error-code form lets a client folder that does not exist pass as empty; the throwing
        // form would end the test for a client that has had no mount yet.
        for (stdfs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
            const std::string name = it->path().filename().string();
            bool named = false;
            // The check runs from disk to records only: each entry needs some record that names
            // it, while a record whose folder is missing is not reported. A record with no folder
            // for this client compares unequal to every name.
            for (const auto& [id, record] : mounted->skills)
                named = named || (codex_side ? codex_folder_of(record) : claude_folder_of(record)) == name;
            EXPECT_TRUE(named) << it->path();
        }
    }
    auto staged = load_staged(paths);
    ASSERT_TRUE(staged);
    // This iterator has no error code, so the staging folder itself must exist when the helper is
    // called.
    for (const auto& e : stdfs::directory_iterator(paths.skills_dir))
        EXPECT_TRUE(staged->skills.contains(e.path().filename().string())) << e.path();
}

// A mount whose second target is refused writes nothing for the first, and a mount or install
// killed at any step leaves, after the next start, only what the records name.
TEST_F(MountTest, ARefusedTargetOrAKilledRunLeavesOnlyWhatTheRecordsName) {
    write_file(codex_skills() / "web" / "SKILL.md", "the user's own");
    // Claude Code's folder is free and Codex's is taken, the reverse of the earlier refusal test,
    // so the order of the two targets cannot be what protects the first.
    auto refused = mount_skill(paths(), "r1__web", MountTarget::Both, options());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "目标目录已存在且不是 VORN 挂载的该技能：" + (codex_skills() / "web").string());
    EXPECT_FALSE(stdfs::exists(claude_skills() / "web"));
    EXPECT_FALSE(load_mounted(paths())->skills.contains("r1__web"));
    // Clears the obstacle, since each mount in the loop below needs both targets free.
    stdfs::remove_all(codex_skills() / "web");

    struct Case {
        bool install;
        const char* step;
        int nth;  // the step's nth time (mount: 1 is Claude Code's copy, 2 Codex's)
    };
    // A mount passes the steps marked, copied and placed for Claude Code and then again for Codex,
    // so {"copied", 2} stops it with Claude Code's copy already placed and Codex's not yet in
    // place.
    const Case cases[] = {{false, "marked", 1}, {false, "copied", 1}, {false, "placed", 1}, {false, "marked", 2},
                          {false, "copied", 2}, {false, "placed", 2}, {true, "placed", 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.install ? "install" : "mount") + " killed at " + c.step + " #" + std::to_string(c.nth));
        // Removes the staged copy first, so the interrupted install starts from nothing and does
        // not replace an existing copy.
        if (c.install) { ASSERT_TRUE(uninstall_skill(paths(), "r1__web", options())); }
        // The interrupted run gets a process of its own. _exit skips destructors and exit handlers
        // there, so no cleanup code can hide what a sudden death leaves on disk.
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            SkillOptions killed = options();
            int seen = 0;
            // Counts only the steps with the wanted name. For {"placed", 2} the first "placed"
            // passes and the second one ends the process.
            killed.at_step = [&](std::string_view step) {
                if (step == c.step && ++seen == c.nth) ::_exit(137);
            };
            if (c.install) (void)install_skill(paths(), "r1__web", killed);
            else (void)mount_skill(paths(), "r1__web", MountTarget::Both, killed);
            ::_exit(0);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status));
        // 137 proves that the chosen step was reached. A child that ran to its end returns 0,
        // which would mean the step name or its count no longer fits the code.
        EXPECT_EQ(WEXITSTATUS(status), 137);
        tidy_store(paths(), options());  // the next start
        expect_records_and_disk_agree(paths(), claude_skills(), codex_skills());
        // A copy that stays is a whole one, and the next mount goes through.
        if (!c.install) {
            // Either outcome is accepted for a folder, present or absent, but one that is present
            // must equal the full staged tree with its marker.
            for (const auto& dir : {claude_skills(), codex_skills()})
                if (stdfs::exists(dir / "web")) { EXPECT_EQ(tree_of(dir / "web"), mounted_tree("r1__web")); }
            ASSERT_TRUE(mount_skill(paths(), "r1__web", MountTarget::Both, options()));
            // Returns both clients to an unmounted state, so the next case begins like the first.
            ASSERT_TRUE(unmount_skill(paths(), "r1__web", MountTarget::Both, options()));
        } else {
            // Leaves the skill installed again, which the mount near the end of this test depends
            // on.
            ASSERT_TRUE(install_skill(paths(), "r1__web", options()));
        }
    }

    // Working folders a run killed inside a copy leaves (a large skill): in the store they go
    // whatever they hold; in a client's folder when they carry our marker or are empty. A
    // look-alike without the marker is the user's and stays.
    write_file(paths().skills_dir / ".r1__web.vorn-stage-17" / "big.bin", "half");
    write_file(claude_skills() / ".web.vorn-stage-18" / ".vorn-mount", "");
    write_file(claude_skills() / ".web.vorn-stage-18" / "half.md", "half");
    stdfs::create_directories(codex_skills() / ".web.vorn-old-19");
    write_file(codex_skills() / ".web.vorn-stage-20" / "mine.md", "the user's own");
    tidy_store(paths(), options());
    EXPECT_FALSE(stdfs::exists(paths().skills_dir / ".r1__web.vorn-stage-17"));
    EXPECT_FALSE(stdfs::exists(claude_skills() / ".web.vorn-stage-18"));
    EXPECT_FALSE(stdfs::exists(codex_skills() / ".web.vorn-old-19"));
    EXPECT_EQ(file_text(codex_skills() / ".web.vorn-stage-20" / "mine.md"), "the user's own");
    // Nothing in the store will remove this folder, since it belongs to the user, so the test does
    // it.
    stdfs::remove_all(codex_skills() / ".web.vorn-stage-20");

    // An uninstall takes every copy with our marker of the skill, recorded or not.
    ASSERT_TRUE(mount_skill(paths(), "r1__web", MountTarget::Claude, options()));
    // Makes a Codex copy that carries the right marker but appears in no record. Uninstall can
    // find it only by reading the markers in the clients' folders.
    stdfs::copy(claude_skills() / "web", codex_skills() / "web", stdfs::copy_options::recursive);
    write_file(codex_skills() / "mine" / ".vorn-mount", "someone-else\n");
    ASSERT_TRUE(uninstall_skill(paths(), "r1__web", options()));
    EXPECT_FALSE(stdfs::exists(claude_skills() / "web"));
    EXPECT_FALSE(stdfs::exists(codex_skills() / "web"));
    // A marker with another id protects the folder, so the sweep takes copies of the uninstalled
    // skill and nothing else.
    EXPECT_TRUE(stdfs::exists(codex_skills() / "mine" / ".vorn-mount"));
}

TEST_F(MountTest, RecordCasesOfUnmountAndOpen) {
    auto p = paths();
    auto marked = [&](const stdfs::path& dir, const std::string& id) {
        write_file(dir / "SKILL.md", "x");
        write_file(dir / ".vorn-mount", id + "\n");
    };
    // An empty `after` means that the record must be gone altogether; otherwise it must equal the
    // given one exactly.
    struct Case {
        const char* what;
        MountedSkillRecord record;
        MountTarget target;
        std::vector<stdfs::path> folders;  // marked before, for the skill r1__web
        std::vector<bool> remain;
        std::optional<MountedSkillRecord> after;
    };
    // A project's .claude/skills is not the Claude Code client folder. Unmounting Claude therefore
    // succeeds, but leaves this record as it was.
    MountedSkillRecord custom_only;
    custom_only.custom_paths = {{(home() / "proj" / ".claude" / "skills").string(), "web"}};
    // Uses the short key "claude" and a folder name unlike the skill's leaf, so the copy to delete
    // has to be found through the record.
    MountedSkillRecord claude_alias;
    claude_alias.agents = {{"claude", "webx"}};
    MountedSkillRecord codex_in_agents;
    codex_in_agents.agents = {{"codex", "web"}, {"cursor", "web"}};
    MountedSkillRecord cursor_only;
    cursor_only.agents = {{"cursor", "web"}};
    const std::vector<Case> cases = {
        {"custom folder only, Claude", custom_only, MountTarget::Claude, {}, {}, custom_only},
        {"agents key claude", claude_alias, MountTarget::Claude, {claude_skills() / "webx"}, {false}, std::nullopt},
        {"codex in agents, other agent kept", codex_in_agents, MountTarget::Codex, {codex_skills() / "web"}, {false},
         cursor_only},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        for (const auto& f : c.folders) marked(f, "r1__web");
        ASSERT_TRUE(save_mounted(p, MountedMeta{{{"r1__web", c.record}}}));
        // Among the three records only the one with the "claude" key has a Claude Code placement,
        // so the key's presence serves as the expected flag.
        EXPECT_EQ(skill_mount_flags(*load_mounted(p), "r1__web").mounted_claude,
                  c.record.agents.contains("claude"));
        ASSERT_TRUE(unmount_skill(p, "r1__web", c.target, options()));
        for (std::size_t i = 0; i < c.folders.size(); ++i) EXPECT_EQ(stdfs::exists(c.folders[i]), c.remain[i]);
        auto now = load_mounted(p)->skills;
        if (c.after) EXPECT_EQ(now.at("r1__web"), *c.after);
        else EXPECT_FALSE(now.contains("r1__web"));
    }
    // A custom folder alone sets none of the flags, while another agent such as cursor sets just
    // the general one.
    EXPECT_EQ(skill_mount_flags(MountedMeta{{{"x", custom_only}}}, "x"), SkillMountFlags{});
    EXPECT_EQ(skill_mount_flags(MountedMeta{{{"x", cursor_only}}}, "x"), (SkillMountFlags{false, false, true}));

    // Opening: the staged copy, the Codex copy for CODEX, never a Codex record from `agents` alone.
    ASSERT_TRUE(mount_skill(p, "r1__web", MountTarget::Both, options()));
    // Asking for the staged copy takes precedence; with that switch off and no agent given, the
    // Claude Code copy is returned.
    EXPECT_EQ(*resolve_skill_open_path(p, "r1__web", true, std::nullopt, options()), p.skills_dir / "r1__web");
    EXPECT_EQ(*resolve_skill_open_path(p, "r1__web", false, "CODEX", options()), codex_skills() / "web");
    EXPECT_EQ(*resolve_skill_open_path(p, "r1__web", false, std::nullopt, options()), claude_skills() / "web");
    // Only the record is replaced here. Both copies made by the mount above are still on disk, so
    // the two errors that follow come from what the record says and not from missing folders.
    ASSERT_TRUE(save_mounted(p, MountedMeta{{{"r1__web", codex_in_agents}}}));
    EXPECT_EQ(resolve_skill_open_path(p, "r1__web", false, "codex", options()).error().message,
              "Codex skills 目录中找不到该技能");
    EXPECT_EQ(resolve_skill_open_path(p, "r1__web", false, "claude", options()).error().message,
              "Claude skills 目录中找不到该技能");
    EXPECT_EQ(resolve_skill_open_path(p, "r1__nope", false, "claude", options()).error().message, "技能未挂载");
    EXPECT_EQ(resolve_skill_open_path(p, "r1__nope", true, "claude", options()).error().message, "暂存技能不存在");
}

TEST_F(MountTest, MountRefusals) {
    auto p = paths();
    EXPECT_EQ(mount_skill(p, "r1__nosuch", MountTarget::Both, options()).error().message,
              "技能未安装到暂存区：r1__nosuch");
    // The staged record stays while its folder goes, so the message asks for a new install instead
    // of saying the skill is not installed.
    stdfs::remove_all(p.skills_dir / "r1__web");
    EXPECT_EQ(mount_skill(p, "r1__web", MountTarget::Both, options()).error().message, "暂存目录不存在，请重新安装");
    EXPECT_EQ(mount_skill(p, "x:y", MountTarget::Both, options()).error().message, "非法技能 ID：\"x:y\"");
    // A client folder that cannot be resolved.
    auto o = options();
    // Replaces the lookup of client folders with one that fails, and its error must reach the
    // caller unchanged.
    o.agent_dir = [](std::string_view) -> core::Result<stdfs::path> { return core::fail("无法解析 Agent 技能目录"); };
    EXPECT_EQ(mount_skill(p, "r1__docs--pdf", MountTarget::Both, o).error().message, "无法解析 Agent 技能目录");
    // Holds for every refusal in this test: none of them may create the mount record file.
    EXPECT_FALSE(stdfs::exists(p.mounted_file));
}

TEST(MountNames, LeavesAndFolderNames) {
    struct Case {
        std::string relative_path;
        std::string id;
        std::string leaf;
        std::string folder;  // "" when refused
    };
    // The folder is named after the last part of the path. An empty leaf, "..", or one with a
    // colon is unusable and the id takes its place; for "a/b:c" the id has the colon too, so the
    // name is refused.
    const std::vector<Case> cases = {
        {"docs/pdf", "r__docs--pdf", "pdf", "pdf"},
        {"pdf", "r__pdf", "pdf", "pdf"},
        {"docs/", "r__docs--", "", "r__docs--"},
        {"a/..", "r__a----", "..", "r__a----"},
        {"a/b:c", "r__a--b:c", "b:c", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.relative_path);
        StagedSkillRecord r{"n", "r", c.relative_path, "0"};
        EXPECT_EQ(relative_path_leaf(r), c.leaf);
        auto folder = mount_folder_name(c.id, r);
        if (c.folder.empty()) {
            ASSERT_FALSE(folder);
            EXPECT_EQ(folder.error().message, "非法技能 ID：\"" + c.id + "\"");
        } else {
            ASSERT_TRUE(folder);
            EXPECT_EQ(*folder, c.folder);
        }
    }
}

TEST(MountRecords, Helpers) {
    // A missing target means both clients. Words are trimmed and matched without regard to case,
    // and one that is not known also means both: "claude-code" is an agent id but not a target
    // word.
    EXPECT_EQ(parse_mount_target(std::nullopt), MountTarget::Both);
    EXPECT_EQ(parse_mount_target("  CODEX "), MountTarget::Codex);
    EXPECT_EQ(parse_mount_target("claude"), MountTarget::Claude);
    EXPECT_EQ(parse_mount_target("claude-code"), MountTarget::Both);

    struct Case {
        const char* what;
        MountedSkillRecord record;
        std::vector<std::string> ids;
        std::optional<std::string> claude;
    };
    // A record with nothing but folder_name still counts as a Claude Code mount and is reported
    // under "claude-code".
    MountedSkillRecord folder_only;
    folder_only.folder_name = "f";
    // The keys differ only in case and stand for one agent, so one id is reported. The map sorts
    // "Claude" first, which gives the id, while the folder comes from the exact key "claude".
    MountedSkillRecord two_claudes;
    two_claudes.agents = {{"claude", "a"}, {"Claude", "b"}};
    // The same placement is stated twice, as a key and as a field, and must be reported once,
    // spelled as in the key.
    MountedSkillRecord codex_field;
    codex_field.codex_folder = "c";
    codex_field.agents = {{"Codex", "c"}};
    const std::vector<Case> cases = {
        {"folder_name only", folder_only, {"claude-code"}, "f"},
        {"claude and Claude", two_claudes, {"Claude"}, "a"},
        {"Codex key and field", codex_field, {"Codex"}, std::nullopt},
        {"empty", {}, {}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(mounted_agent_ids(c.record), c.ids);
        EXPECT_EQ(claude_folder_of(c.record), c.claude);
        // The two helpers agree in this table because none of the records has a custom path, which
        // would keep a record mounted without any agent.
        EXPECT_EQ(is_unmounted(c.record), c.ids.empty());
    }

    MountedSkillRecord r;
    set_agent_folder(r, "Codex", "x");
    EXPECT_EQ(r.codex_folder, "x");
    // The name is matched without regard to case, and the separate codex_folder field is cleared
    // along with the map entry; a leftover field would still count as a mount.
    remove_agent(r, "CODEX");
    EXPECT_TRUE(r.agents.empty());
    EXPECT_EQ(r.codex_folder, std::nullopt);
    set_agent_folder(r, "claude", "y");
    EXPECT_EQ(r.claude_folder, "y");
    EXPECT_EQ(r.folder_name, "y");
    set_agent_folder(r, "claude-code", "y");
    // The folder was set under "claude" and under "claude-code", yet one removal empties the map:
    // both spellings are treated as the same agent.
    remove_agent(r, "claude-code");
    EXPECT_TRUE(r.agents.empty());
    EXPECT_EQ(r.claude_folder, std::nullopt);
    set_custom_path(r, "/p/.claude/skills", "y");
    EXPECT_FALSE(is_unmounted(r));
    clear_custom_path(r, "/p/.claude/skills");
    // This also shows that removing Claude Code cleared folder_name. Had "y" remained there, the
    // record would still count as mounted, as the folder_name case above does.
    EXPECT_TRUE(is_unmounted(r));
}

}  // namespace
}  // namespace vorn::store
