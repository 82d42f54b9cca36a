// The agent details of the skills page: capabilities, the details view, saving paths, import.
#include <gtest/gtest.h>

#include <filesystem>

#include "core/fs/files.hpp"
#include "store/agent_details.hpp"
#include "store/mount_records.hpp"
#include "store/skill_fixture.hpp"
#include "store/store_files.hpp"
#include "routing/clients/clients.hpp"
#include "routing/clients/profile_store.hpp"

namespace vorn::store {
namespace {

namespace stdfs = std::filesystem;
using test::file_text;
using test::skill_md;
using test::write_file;

std::string golden(const std::string& name) {
    auto text = file_text(stdfs::path(VORN_SOURCE_DIR) / "tests/store/golden" / name);
    while (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
}

TEST(AgentCapabilities, TheCatalogueAsRecords) {
    const auto records = list_agent_capabilities();
    ASSERT_EQ(records.size(), 24u);
    EXPECT_EQ(view_json(records), golden("agent_capabilities.json"));
    const auto* codex = routing::find_known_client(" CODEX ");
    ASSERT_NE(codex, nullptr);
    EXPECT_EQ(codex->id, "codex");
}

class AgentDetailsTest : public test::SkillStoreTest {
protected:
    stdfs::path claude() const { return home() / ".claude"; }
    void claude_layout() {
        write_file(claude() / "settings.json", "{\"a\":1}");
        write_file(claude() / ".claude.json", "{\"b\":2}");
        write_file(claude() / "skills/pdf/SKILL.md", skill_md("PDF 工具", "读写 PDF 文件"));
        write_file(claude() / "skills/.git/SKILL.md", skill_md("hidden"));
        stdfs::create_directories(claude() / "plugins/p1");
    }
    AgentAdvanced view(const std::string& id) {
        auto v = agent_advanced_view(paths(), config_dir(), id);
        EXPECT_TRUE(v) << (v ? "" : v.error().chain());
        return v ? *v : AgentAdvanced{};
    }
    std::vector<std::string> names(const AgentAdvanced& v) {
        std::vector<std::string> out;
        for (const auto& s : v.skills) out.push_back(s.name);
        return out;
    }
};

TEST_F(AgentDetailsTest, ClaudeProfileDetails) {
    claude_layout();
    const auto v = view("claude-code");
    EXPECT_EQ(v.profile_id, "claude-code");
    EXPECT_EQ(v.settings_root, core::fs::display(claude()));
    EXPECT_TRUE(v.settings_root_exists);
    EXPECT_EQ(v.skills_dir, core::fs::display(claude() / "skills"));
    EXPECT_TRUE(v.skills_dir_exists);
    EXPECT_EQ(v.plugins_dir, core::fs::display(claude() / "plugins"));
    EXPECT_TRUE(v.plugins_dir_exists);

    const auto c = claude().string() + "/";
    EXPECT_EQ(v.config.candidates,
              (std::vector<std::string>{c + ".claude.json", c + "settings.json", c + "settings.local.json"}));
    ASSERT_TRUE(v.config.path);
    EXPECT_TRUE(v.config.path->ends_with(".claude.json"));
    EXPECT_EQ(v.config.content, "{\"b\":2}");
    EXPECT_FALSE(v.config.truncated);

    ASSERT_EQ(v.skills.size(), 1u);
    EXPECT_EQ(v.skills[0], (SkillFolderEntry{"pdf", "PDF 工具", "读写 PDF 文件", core::fs::display(claude() / "skills/pdf"),
                                             std::nullopt, std::nullopt, false}));
    ASSERT_EQ(v.plugins.size(), 1u);
    EXPECT_EQ(v.plugins[0], (PluginEntry{"p1", core::fs::display(claude() / "plugins/p1"), std::nullopt}));

    // Names sort ignoring case, across the skill folders.
    write_file(claude() / "skills/z/SKILL.md", skill_md("Zeta"));
    write_file(claude() / "skills/a/SKILL.md", skill_md("alpha"));
    EXPECT_EQ(names(view("claude-code")), (std::vector<std::string>{"alpha", "PDF 工具", "Zeta"}));

    auto unknown = agent_advanced_view(paths(), config_dir(), "x");
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().message, "未找到 Agent：x");
}

TEST_F(AgentDetailsTest, MountedAndLibraryMarks) {
    claude_layout();
    MountedMeta mounted;
    set_agent_folder(mounted.skills["repo__pdf"], "claude-code", "pdf");
    ASSERT_TRUE(save_mounted(paths(), mounted));
    auto v = view("claude-code");
    ASSERT_EQ(v.skills.size(), 1u);
    EXPECT_EQ(v.skills[0].vorn_mark, "mounted");
    EXPECT_EQ(v.skills[0].vorn_skill_id, "repo__pdf");
    EXPECT_TRUE(v.skills[0].in_library);

    // A profile whose skill folder is the library itself.
    write_file(paths().skills_dir / "lib1/SKILL.md", skill_md("Lib One"));
    write_file(paths().skills_dir / "stray/SKILL.md", skill_md("Stray"));
    StagedMeta staged;
    staged.skills["lib1"] = {"Lib One", "r1", "lib1", "1"};
    ASSERT_TRUE(save_staged(paths(), staged));
    routing::TakeoverProfile mine;
    mine.id = "mine";
    mine.name = "Mine";
    mine.protocol = "openai";
    mine.skill_dirs = {core::fs::display(paths().skills_dir)};
    ASSERT_TRUE(routing::upsert_custom_profile(config_dir(), mine));
    v = view("mine");
    ASSERT_EQ(v.skills.size(), 2u);
    EXPECT_EQ(v.skills[0].folder, "lib1");
    EXPECT_EQ(v.skills[0].vorn_mark, "library");
    EXPECT_EQ(v.skills[0].vorn_skill_id, "lib1");
    EXPECT_EQ(v.skills[1].folder, "stray");
    EXPECT_EQ(v.skills[1].vorn_mark, std::nullopt);
    EXPECT_FALSE(v.skills[1].in_library);
    EXPECT_EQ(v.skill_dirs_text, core::fs::display(paths().skills_dir));
    EXPECT_EQ(v.plugins_dir, std::nullopt);
    EXPECT_EQ(v.config.error, "未找到配置文件");
}

TEST_F(AgentDetailsTest, ConfigurationFileView) {
    struct Case {
        std::string name;
        std::string bytes;
        std::optional<std::string> content;
        bool truncated;
        std::optional<std::string> error;
    };
    std::string zh;
    for (int i = 0; i < 120'000; ++i) zh += "中";
    std::string big_zh;  // 1.2 MB: the read stops inside a character
    for (int i = 0; i < 400'000; ++i) big_zh += "中";
    std::string first_zh;
    for (int i = 0; i < 200'000; ++i) first_zh += "中";
    const std::string note = "\n\n…（内容过长已截断）";
    const std::vector<Case> cases = {
        {"small", "abc", "abc", false, std::nullopt},
        {"ascii", std::string(300'000, 'a'), std::string(200'000, 'a') + note, true, std::nullopt},
        {"chinese", zh, zh + note, true, std::nullopt},
        {"huge", big_zh, first_zh + note, true, std::nullopt},
        {"invalid", "ab\xff", std::nullopt, false, "读取失败：stream did not contain valid UTF-8"},
    };
    for (const auto& c : cases) {
        const auto file = home() / "cfg" / (c.name + ".json");
        write_file(file, c.bytes);
        const auto v = config_file_preview({home() / "cfg/missing.json", file});
        EXPECT_TRUE(v.exists) << c.name;
        EXPECT_EQ(v.path, core::fs::display(file)) << c.name;
        EXPECT_EQ(v.content, c.content) << c.name;
        EXPECT_EQ(v.truncated, c.truncated) << c.name;
        EXPECT_EQ(v.error, c.error) << c.name;
    }
}

TEST_F(AgentDetailsTest, PluginFolderReader) {
    const auto dir = home() / "plugins";
    stdfs::create_directories(dir / "b");
    stdfs::create_directories(dir / "a");
    stdfs::create_directories(dir / ".x");
    write_file(dir / "file", "x");
    write_file(dir / "a/package.json", "{\"name\":\"p\"}");
    write_file(dir / "b/package.json", "{\"name\":1}");
    for (auto mode : {UnlistableFolder::Empty, UnlistableFolder::Error}) {
        auto items = read_plugin_folder(dir, mode);
        ASSERT_TRUE(items);
        EXPECT_EQ(*items, (std::vector<PluginEntry>{{"a", core::fs::display(dir / "a"), "p"},
                                                    {"b", core::fs::display(dir / "b"), std::nullopt}}));
        EXPECT_TRUE(read_plugin_folder(home() / "none", mode)->empty());
    }
    EXPECT_TRUE(read_plugin_folder(dir / "file", UnlistableFolder::Empty)->empty());
    auto failed = read_plugin_folder(dir / "file", UnlistableFolder::Error);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message, "Not a directory (os error 20)");

    // A regular file in place of ~/.claude/plugins: the details list none.
    write_file(claude() / "plugins", "x");
    const auto v = view("claude-code");
    EXPECT_FALSE(v.plugins_dir_exists);
    EXPECT_TRUE(v.plugins.empty());
}

TEST_F(AgentDetailsTest, SavingPaths) {
    for (auto d : {"one", "two", "three"}) stdfs::create_directories(home() / d);
    ASSERT_TRUE(save_agent_advanced_paths(config_dir(), "claude-code", std::nullopt, " ~/one;~/two|\n~/three\n"));
    auto stored = routing::find_takeover_profile(config_dir(), "claude-code");
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->skill_dirs, (std::vector<std::string>{"~/one", "~/two", "~/three"}));

    ASSERT_TRUE(save_agent_advanced_paths(config_dir(), "claude-code", " ~/one ", std::nullopt));
    stored = routing::find_takeover_profile(config_dir(), "claude-code");
    EXPECT_EQ(stored->settings_path, "~/one");
    EXPECT_EQ(stored->settings_dirs, (std::vector<std::string>{"~/one"}));
    EXPECT_EQ(stored->skill_dirs, (std::vector<std::string>{"~/one", "~/two", "~/three"}));

    write_file(home() / "afile", "x");
    const auto before = file_text(routing::profile_store_path(config_dir()));
    struct Refusal {
        std::optional<std::string> folder;
        std::optional<std::string> skills;
        std::string error;
    };
    const std::string h = core::fs::display(home());
    for (const auto& r : std::vector<Refusal>{
             {"~/nope", std::nullopt, "技能目录不存在：" + h + "/nope"},
             {"~/afile", std::nullopt, "不是目录：" + h + "/afile"},
             {"~/one", "~/two;~/afile", "不是目录：" + h + "/afile"},
         }) {
        auto saved = save_agent_advanced_paths(config_dir(), "claude-code", r.folder, r.skills);
        ASSERT_FALSE(saved) << r.error;
        EXPECT_EQ(saved.error().message, r.error);
        EXPECT_EQ(file_text(routing::profile_store_path(config_dir())), before);
    }
    EXPECT_EQ(save_agent_advanced_paths(config_dir(), "x", std::nullopt, std::nullopt).error().message, "未找到 Agent：x");
    // A skill folder that does not exist yet is accepted.
    EXPECT_TRUE(save_agent_advanced_paths(config_dir(), "claude-code", std::nullopt, "~/later"));
}

TEST_F(AgentDetailsTest, ImportClientSkill) {
    const auto src = home() / "client-skills";
    write_file(src / "My Skill!/SKILL.md", skill_md("我的技能", "做点事"));
    write_file(src / "My Skill!/ref/a.txt", "a");
    auto imported = import_client_skill(paths(), core::fs::display(src / "My Skill!"), clock_);
    ASSERT_TRUE(imported) << imported.error().chain();
    EXPECT_EQ(*imported, (SkillView{"imported__my-skill", "我的技能", "做点事", "import", "从客户端入库", "My Skill!", {}, {},
                                    true, {}, {}}));
    EXPECT_EQ(file_text(paths().skills_dir / "imported__my-skill/ref/a.txt"), "a");
    EXPECT_EQ(load_staged(paths())->skills.at("imported__my-skill"),
              (StagedSkillRecord{"我的技能", "import", "My Skill!", "1700000000"}));

    write_file(src / "技能/SKILL.md", skill_md("中文"));
    EXPECT_EQ(import_client_skill(paths(), core::fs::display(src / "技能"), clock_)->id, "imported__skill-1700000000");

    write_file(src / "Other/SKILL.md", skill_md("Other"));
    stdfs::create_directories(paths().skills_dir / "imported__other");
    write_file(src / "Linky/SKILL.md", skill_md("Linky"));
    write_file(home() / "secret.txt", "secret");
    stdfs::create_symlink(home() / "secret.txt", src / "Linky/leak.txt");
    stdfs::create_directories(src / "Empty");

    const auto staged_before = file_text(paths().staged_file);
    struct Refusal {
        std::string source;
        std::string error;
    };
    for (const auto& r : std::vector<Refusal>{
             {core::fs::display(src / "My Skill!"), "中控库已存在该技能：imported__my-skill"},
             {core::fs::display(src / "Other"), "中控库目录已存在：imported__other"},
             {core::fs::display(src / "Empty"), "目录内没有 SKILL.md：" + core::fs::display(src / "Empty")},
             {"~/nowhere", "技能目录不存在：~/nowhere"},
         }) {
        auto failed = import_client_skill(paths(), r.source, clock_);
        ASSERT_FALSE(failed) << r.source;
        EXPECT_EQ(failed.error().message, r.error);
    }
    auto linked = import_client_skill(paths(), core::fs::display(src / "Linky"), clock_);
    ASSERT_FALSE(linked);
    EXPECT_NE(linked.error().chain().find("拒绝复制链接"), std::string::npos) << linked.error().chain();
    EXPECT_FALSE(stdfs::exists(paths().skills_dir / "imported__linky"));
    EXPECT_EQ(file_text(paths().staged_file), staged_before);
    for (const auto& e : stdfs::directory_iterator(paths().skills_dir))
        EXPECT_FALSE(e.path().filename().string().starts_with(".")) << e.path();
}

}  // namespace
}  // namespace vorn::store
