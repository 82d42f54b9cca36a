// The store's commands through the command table, JSON in and out, on local git repositories.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "commands/registry.hpp"
#include "commands/runtime.hpp"
#include "core/fs/files.hpp"
#include "core/json/parse.hpp"
#include "core/json/write.hpp"
#include "core/runtime.hpp"
#include "core/os/config_paths.hpp"
#include "store/catalog.hpp"
#include "store/commands.hpp"
#include "store/repos.hpp"
#include "store/skill_fixture.hpp"
#include "store/store_files.hpp"
#include "app/all_commands.hpp"

namespace vorn::store {
namespace {

namespace stdfs = std::filesystem;
using test::file_text;
using test::skill_md;
using test::write_file;

// Runs commands as a caller would, from JSON text to JSON text, against an app runtime set up in
// the test's own config folder. Tests call answer() and then check the reply together with the
// files the command left on disk.
class StoreCommandsTest : public test::SkillStoreTest {
protected:
    // The base fixture goes first because it provides the config folder, and the runtime is
    // started before the app state is built on it.
    void SetUp() override {
        SkillStoreTest::SetUp();
        runtime_.start();
        auto app = commands::init_app_runtime_in(runtime_, config_dir());
        ASSERT_TRUE(app) << app.error().chain();
        app_ = std::move(*app);
    }
    // The reverse of the setup: the app is shut down and its state dropped while the runtime is
    // still running, and then the runtime is stopped and joined.
    void TearDown() override {
        commands::shutdown_app_runtime(app_);
        app_ = commands::AppRuntime{};
        runtime_.stop();
        runtime_.join();
    }
    // The answer as compact JSON, or "error: <text>".
    std::string answer(std::string_view name, std::string_view args = "{}") {
        // Arguments that are not valid JSON fail the test, but the call still goes ahead with a
        // default value so that an answer comes back.
        auto parsed = core::json::parse(args);
        EXPECT_TRUE(parsed) << args;
        commands::CommandCall call{app_, nullptr};
        auto out = runtime_.block_on(
            commands::invoke_command(registry_, std::move(call), std::string(name), parsed ? *parsed : core::json::Value()));
        // The result has two layers: the outer one is empty when no command has this name, the
        // inner one holds either the command's value or its error text.
        if (!out) return "error: no command";
        return *out ? core::json::write(**out) : "error: " + out->error();
    }
    // A repository with two skills, synced into the cache.
    void catalogue_repo() {
        // The weight of 500 puts this repository ahead of those that the ordering test sets to
        // 150. The two skills lie at different depths, and their names and descriptions differ so
        // that a query can pick out one of them.
        add_synced_repo("acme-tools", "acme", "tools",
                        {{"pdf/SKILL.md", skill_md("Reader", "Reads PDF files")},
                         {"docs/writer/SKILL.md", skill_md("Writer", "writes docs")}},
                        500);
    }

    // Members are destroyed in reverse order, so the runtime, declared first, outlives the app
    // state and the registry.
    core::Runtime runtime_{2};
    commands::AppRuntime app_;
    // The whole application's table is used, not just the store's part, since some tests also call
    // agent commands such as get_agent_advanced.
    commands::CommandRegistry registry_ = vorn::app::all_commands();
};

TEST_F(StoreCommandsTest, RejectionsBeforeAnyWork) {
    struct Case {
        std::string name;
        std::string args;
        std::string answer;  // exact, or a prefix ending in "…"
    };
    // Names must match exactly: agent_ids does not stand in for agentIds. The weight is a 32-bit
    // integer, so 3000000000 is above the maximum of 2147483647 and 1.5 is not whole. The settings
    // object is refused because editor_command is missing.
    const std::vector<Case> cases = {
        {"get_agent_advanced", "{}", "error: 命令 get_agent_advanced 缺少参数 profileId"},
        {"import_agent_skill", R"({"sourcePath":5})", "error: 命令 import_agent_skill 的参数 sourcePath 无效：…"},
        {"store_mount_skills", R"({"skillIds":["a"]})", "error: 命令 store_mount_skills 缺少参数 agentIds"},
        {"store_mount_skills", R"({"skillIds":["a"],"agent_ids":["b"]})", "error: 命令 store_mount_skills 缺少参数 agentIds"},
        {"store_add_repo", R"({"url":"a/b","branch":"main","weight":3000000000})", "error: 命令 store_add_repo 的参数 weight 无效：…"},
        {"store_add_repo", R"({"url":"a/b","branch":"main","weight":1.5})", "error: 命令 store_add_repo 的参数 weight 无效：…"},
        {"store_set_settings", R"({"settings":{"github_proxy_prefix":""}})", "error: 命令 store_set_settings 的参数 settings 无效：…"},
        {"store_list_repos", "[1]", "error: 命令 store_list_repos 的参数必须是 JSON 对象"},
    };
    for (const auto& c : cases) {
        const auto got = answer(c.name, c.args);
        // The ellipsis is 3 bytes in UTF-8, so cutting 3 bytes leaves the fixed beginning of the
        // message to compare, without the parser's own wording.
        if (c.answer.ends_with("…")) EXPECT_TRUE(got.starts_with(c.answer.substr(0, c.answer.size() - 3))) << got;
        else EXPECT_EQ(got, c.answer) << c.name << " " << c.args;
        // A refused call must not even create the store folder.
        EXPECT_FALSE(stdfs::exists(paths().root)) << c.name << " " << c.args;
    }
}

// A skill id longer than a file name may be is refused before the store is touched, with the
// limit named and only the id's beginning shown.
TEST_F(StoreCommandsTest, AnOverLongSkillIdIsRefusedWithTheLimit) {
    // One byte per character, so 5000 is both the length and the byte count given in the message.
    const std::string id(5000, 'k');
    const std::string refused = "error: 非法技能 ID：超过文件系统允许的 255 字节（共 5000 字节，开头为 \"" +
                                std::string(40, 'k') + "\"…）";
    // The id is checked in single and batch commands alike, and the batch ones answer with the
    // same plain error instead of a result per skill.
    const std::vector<std::pair<std::string, std::string>> calls = {
        {"store_install_skill", R"({"skillId":")" + id + R"("})"},
        {"store_uninstall_skill", R"({"skillId":")" + id + R"("})"},
        {"store_mount_skill", R"({"skillId":")" + id + R"(","target":"both"})"},
        {"store_unmount_skill", R"({"skillId":")" + id + R"("})"},
        {"store_open_skill", R"({"skillId":")" + id + R"(","staged":true})"},
        {"store_mount_skills", R"({"skillIds":[")" + id + R"("],"agentIds":["claude-code"]})"},
        {"store_unmount_skills", R"({"skillIds":[")" + id + R"("],"agentIds":["claude-code"]})"},
    };
    for (const auto& [name, args] : calls) {
        EXPECT_EQ(answer(name, args), refused) << name;
        EXPECT_FALSE(stdfs::exists(paths().root)) << name;
    }
    // At the limit an id is an ordinary one.
    EXPECT_EQ(answer("store_mount_skill", R"({"skillId":")" + std::string(255, 'k') + R"("})"),
              "error: 技能未安装到暂存区：" + std::string(255, 'k'));
}

TEST_F(StoreCommandsTest, Repositories) {
    catalogue_repo();
    // The refused additions below must leave the list file unchanged byte for byte, which is
    // compared after the last of them.
    const auto before = file_text(paths().repos_file);
    // An owner without a repo is not enough to replace the blank url.
    EXPECT_EQ(answer("store_add_repo", R"({"url":" ","branch":"main","owner":"acme"})"), "error: 请填写完整 git 地址");
    EXPECT_EQ(answer("store_add_repo", R"({"url":"https://gitee.com/acme/tools","branch":"main"})"),
              "error: 仓库已存在：acme/tools");
    // The raw string needs the delimiter j because the branch text contains )" and would otherwise
    // end the literal early. Shell characters in a branch name are refused.
    EXPECT_EQ(answer("store_add_repo", R"j({"url":"https://gitee.com/acme/other","branch":"main$(touch x)"})j"),
              "error: 分支名不合法：main$(touch x)");
    EXPECT_EQ(file_text(paths().repos_file), before);

    // A blank url: "owner/repo" trimmed, a GitHub repository of weight 0 (null is absent).
    const auto added = answer("store_add_repo", R"({"url":"","branch":"main","owner":" Zed ","repo":" kit ","weight":null})");
    ASSERT_FALSE(added.starts_with("error")) << added;
    auto repos = load_repos(paths());
    // The id is made from owner and repo in lower case, "Zed" and "kit" giving "zed-kit", while
    // the clone url keeps the capital letter.
    auto it = std::find_if(repos->begin(), repos->end(), [](const SkillRepo& r) { return r.id == "zed-kit"; });
    ASSERT_NE(it, repos->end());
    EXPECT_EQ(it->clone_url, "https://github.com/Zed/kit");
    EXPECT_EQ(it->weight, 0);
    // A url given: owner and repo ignored.
    EXPECT_FALSE(answer("store_add_repo", R"({"url":"https://gitee.com/x/y","branch":"main","owner":"no","repo":"no"})")
                     .starts_with("error"));
    // The list loaded earlier is a snapshot, so it is read again to see the new entry.
    repos = load_repos(paths());
    EXPECT_TRUE(std::any_of(repos->begin(), repos->end(), [](const SkillRepo& r) { return r.id == "x-y"; }));
    // "no-no" is the id that the ignored owner and repo would have produced.
    EXPECT_FALSE(std::any_of(repos->begin(), repos->end(), [](const SkillRepo& r) { return r.id == "no-no"; }));

    // Sorted views with the real counts: weight descending, then label.
    ASSERT_FALSE(answer("store_update_repo", R"({"repoId":"x-y","weight":150})").starts_with("error"));
    // Both repositories now weigh 150, which leaves the label to decide their order.
    ASSERT_FALSE(answer("store_update_repo", R"({"repoId":"zed-kit","weight":150})").starts_with("error"));
    auto listed = core::json::parse(answer("store_list_repos"));
    ASSERT_TRUE(listed && listed->is_array());
    std::vector<std::string> order;
    for (const auto& v : *listed->if_array()) {
        order.push_back(v.find("id")->as_string());
        if (v.find("id")->as_string() == "acme-tools") { EXPECT_EQ(core::json::write(*v.find("skill_count")), "2"); }
    }
    // Positions are compared instead of the whole list, so other entries may stand between these
    // three.
    auto pos = [&](const std::string& id) { return std::find(order.begin(), order.end(), id) - order.begin(); };
    EXPECT_LT(pos("acme-tools"), pos("zed-kit"));
    // 'Z' is 0x5A and 'x' is 0x78, so the capital comes first; an order that ignored case would
    // put "x/y" before "Zed/kit".
    EXPECT_LT(pos("zed-kit"), pos("x-y"));  // equal weights: "Zed/kit" before "x/y" by label bytes
    EXPECT_EQ(count_repo_skills(paths(), "acme-tools"), 2u);

    EXPECT_EQ(answer("store_refresh_repo", R"({"repoId":"x"})"), "error: 未找到仓库：x");
    EXPECT_FALSE(answer("store_refresh_repo", R"({"repoId":"acme-tools"})").starts_with("error"));
}

TEST_F(StoreCommandsTest, CatalogueInstallAndMount) {
    catalogue_repo();
    // Returns the skill names in listing order. An error answer becomes the single entry "not a
    // list", so it shows up as a failed comparison and not as a crash.
    auto ids = [&](const std::string& args) {
        std::vector<std::string> out;
        auto v = core::json::parse(answer("store_list_catalog", args));
        if (!v || !v->is_array()) return std::vector<std::string>{"not a list"};
        for (const auto& e : *v->if_array()) out.push_back(e.find("name")->as_string());
        return out;
    };
    const std::vector<std::string> all = {"Reader", "Writer"};
    struct Case {
        std::string args;
        std::vector<std::string> names;
    };
    // A query of blanks lists everything, but otherwise its spaces count and case does not. "
    // docs" finds Writer through "writes docs" and " pdf" finds Reader through "Reads PDF files",
    // while " reader" finds nothing because no space comes before that name. "ACME/" matches the
    // label acme/tools, which both skills share.
    for (const auto& c : std::vector<Case>{{"{}", all},
                                           {R"({"query":""})", all},
                                           {R"({"query":"   "})", all},
                                           {R"({"query":null})", all},
                                           {R"({"query":"PDF"})", {"Reader"}},
                                           {R"({"query":"ACME/"})", all},
                                           {R"({"query":" docs"})", {"Writer"}},
                                           {R"({"query":" pdf"})", {"Reader"}},
                                           {R"({"query":" reader"})", {}}})
        EXPECT_EQ(ids(c.args), c.names) << c.args;

    const std::string id = "acme-tools__pdf";
    // Installing only stages the skill: staged is true while both mount flags stay false.
    const auto installed = answer("store_install_skill", R"({"skillId":"acme-tools__pdf"})");
    EXPECT_EQ(installed, R"({"id":"acme-tools__pdf","name":"Reader","description":"Reads PDF files","repo_id":"acme-tools",)"
                         R"("repo_label":"acme/tools","relative_path":"pdf","staged":true,"mounted":false,)"
                         R"("mounted_claude":false,"mounted_codex":false})");
    // The target is trimmed and compared without case, so " CoDeX " mounts for Codex alone. The
    // mounted folder is called pdf, without the repository part of the id.
    const auto mounted = answer("store_mount_skill", R"({"skillId":"acme-tools__pdf","target":" CoDeX "})");
    EXPECT_NE(mounted.find(R"("mounted_claude":false,"mounted_codex":true)"), std::string::npos) << mounted;
    EXPECT_TRUE(stdfs::exists(home() / ".agents/skills/pdf/SKILL.md"));
    EXPECT_FALSE(stdfs::exists(home() / ".claude/skills/pdf"));
    // A target that is not recognised means both clients, so the Claude mount is added to the
    // Codex one made above.
    EXPECT_NE(answer("store_mount_skill", R"({"skillId":"acme-tools__pdf","target":"other"})")
                  .find(R"("mounted_claude":true,"mounted_codex":true)"),
              std::string::npos);
    EXPECT_EQ(answer("store_unmount_skill", R"({"skillId":"acme-tools__pdf"})"), "null");
    EXPECT_EQ(answer("store_uninstall_skill", R"({"skillId":"acme-tools__pdf"})"), "null");
    // Uninstalling removes the staged copy, which is stored under the full id.
    EXPECT_FALSE(stdfs::exists(paths().skills_dir / id));
}

TEST_F(StoreCommandsTest, SettingsAndOpening) {
    // A missing github_proxy_prefix is accepted and filled in as an empty string, unlike a missing
    // editor_command, which is refused.
    EXPECT_EQ(answer("store_set_settings", R"({"settings":{"editor_command":"ed"}})"),
              R"({"editor_command":"ed","github_proxy_prefix":""})");
    EXPECT_EQ(answer("store_get_settings"), R"({"editor_command":"ed","github_proxy_prefix":""})");
    // Kept to show that the refused proxy prefix below leaves the saved settings as they were,
    // although its editor_command was valid.
    const auto saved = file_text(paths().settings_file);
    EXPECT_EQ(answer("store_set_settings", R"({"settings":{"editor_command":"ed","github_proxy_prefix":"ftp://x"}})"),
              "error: GitHub 代理前缀必须以 http:// 或 https:// 开头");
    EXPECT_EQ(file_text(paths().settings_file), saved);

    // A recording editor opens the staged copy.
    const auto record = home() / "opened.txt";
    const auto editor = home() / "bin/record-editor";
    // The script appends its arguments as one line, so two runs leave two lines instead of the
    // second replacing the first.
    write_file(editor, "#!/bin/sh\necho \"$@\" >> '" + record.string() + "'\n");
    stdfs::permissions(editor, stdfs::perms::owner_all);
    // The skill is staged by hand, with a folder and an entry under the same id in the staged
    // records, so no repository is needed.
    write_file(paths().skills_dir / "local__x/SKILL.md", skill_md("X"));
    StagedMeta staged;
    staged.skills["local__x"] = {"X", "local", "x", "1"};
    ASSERT_TRUE(save_staged(paths(), staged));
    // The setting holds a program and an option. The option must reach the editor as an argument
    // of its own, ahead of the path, as the expected "--new <path>" lines show.
    ASSERT_EQ(answer("store_set_settings", R"({"settings":{"editor_command":")" + editor.string() + R"( --new"}})")
                  .starts_with("error"),
              false);
    EXPECT_EQ(answer("store_open_skill", R"({"skillId":"local__x"})"), "null");
    EXPECT_EQ(answer("store_open_staging_dir"), "null");
    const auto want = "--new " + (paths().skills_dir / "local__x").string() + "\n--new " + paths().skills_dir.string() + "\n";
    // The commands answer before the editors have written anything, so the file is polled for up
    // to 100 × 50 ms, or 5 seconds, and the loop ends early once both lines are there in this
    // order.
    for (int i = 0; i < 100 && file_text(record) != want; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    auto lines = file_text(record);
    // Both editors start detached: either order.
    EXPECT_TRUE(lines == want || lines == "--new " + paths().skills_dir.string() + "\n--new " +
                                              (paths().skills_dir / "local__x").string() + "\n")
        << lines;
    EXPECT_TRUE(registry_.find("store_open_skill")->desktop_only);
    EXPECT_TRUE(registry_.find("store_open_staging_dir")->desktop_only);
    EXPECT_FALSE(registry_.find("store_list_repos")->desktop_only);
}

TEST_F(StoreCommandsTest, ClientPathsWithoutAHomeFolder) {
    // For the rest of this test the home lookup finds nothing. The staging folder is still known
    // because it does not depend on the home folder; the client paths become empty strings, while
    // the plugin panel gives an error.
    vorn::core::os::ScopedHomeResolver no_home([] { return std::optional<stdfs::path>(); });
    EXPECT_EQ(answer("store_get_client_paths"),
              R"({"staging_dir":")" + paths().skills_dir.string() + R"(","claude_skills":"","codex_skills":"","claude_plugins":""})");
    EXPECT_EQ(answer("store_get_plugin_panel", R"({"client":"claude"})"), "error: 无法解析用户主目录");
}

TEST_F(StoreCommandsTest, PluginPanel) {
    const std::string h = home().string();
    // The raw string is closed and reopened around h, since the expected paths contain this run's
    // temporary home.
    const std::string codex = R"({"items":[],"guide":{"client":"codex","title":"Codex 技能与扩展","summary":"Codex 与 Claude Code 共用 SKILL.md 格式，但发现路径不同。VORN 商店可将同一技能挂到 Codex 用户目录；插件体系与 Claude Code Marketplace 不同，请使用 Codex 官方方式管理扩展。","commands":["在 Codex CLI 中输入 /skills 浏览已安装技能","在 Codex CLI 中输入 $skill-name 显式调用技能","在终端执行：codex（进入交互后使用上述命令）"],"docs_url":"https://developers.openai.com/codex/skills","skills_path":")" +
                              h + R"(/.agents/skills","plugins_path":null}})";
    // Builds the Claude panel around a given items array, so the cases below differ only in the
    // plugins they expect.
    auto claude = [&](const std::string& items) {
        return R"({"items":)" + items +
               R"(,"guide":{"client":"claude","title":"Claude Code 插件安装","summary":"VORN 暂不提供插件在线安装。请在终端或 Claude Code 内使用官方命令安装插件；技能与插件独立，技能请在本页「技能」或「发现技能」管理。","commands":["在 Claude Code 交互界面输入：/plugin","在终端执行：claude plugin install <插件名或仓库>","示例：claude plugin install anthropics/claude-code"],"docs_url":"https://docs.anthropic.com/en/docs/claude-code/plugins","skills_path":")" +
               h + R"(/.claude/skills","plugins_path":")" + h + R"(/.claude/plugins"}})";
    };
    EXPECT_EQ(answer("store_get_plugin_panel", R"({"client":" CODEX "})"), codex);
    // Only Codex has a panel of its own here; other names, even an unknown or empty one, get the
    // Claude panel.
    for (auto c : {"claude", "claude-code", "opencode", ""})
        EXPECT_EQ(answer("store_get_plugin_panel", std::string(R"({"client":")") + c + "\"}"), claude("[]")) << c;

    const auto dir = home() / ".claude/plugins";
    // b is created before a, yet the answer lists a first: entries come sorted by name. The hidden
    // folder and the plain file are left out.
    stdfs::create_directories(dir / "b");
    stdfs::create_directories(dir / "a");
    stdfs::create_directories(dir / ".x");
    write_file(dir / "file", "x");
    write_file(dir / "a/package.json", R"({"name":"p"})");
    // A name that is not a string gives a null source, but the plugin is still listed under its
    // folder name.
    write_file(dir / "b/package.json", R"({"name":1})");
    EXPECT_EQ(answer("store_get_plugin_panel", R"({"client":"claude"})"),
              claude(R"([{"name":"a","path":")" + h + R"(/.claude/plugins/a","source":"p"},{"name":"b","path":")" + h +
                     R"(/.claude/plugins/b","source":null}])"));

    stdfs::remove_all(dir);
    // A file in place of the plugins folder is an error for the panel (20 is ENOTDIR on Linux),
    // whereas the agent details below carry on with an empty plugin list.
    write_file(dir, "not a folder");
    EXPECT_EQ(answer("store_get_plugin_panel", R"({"client":"claude"})"), "error: Not a directory (os error 20)");
    const auto details = answer("get_agent_advanced", R"({"profileId":"claude-code"})");
    EXPECT_NE(details.find(R"("plugins":[])"), std::string::npos) << details;
}

TEST_F(StoreCommandsTest, AgentDetailCommands) {
    write_file(home() / ".claude/skills/pdf/SKILL.md", skill_md("PDF"));
    // The folder has to exist before it is saved, since a missing one is refused, as "~/none"
    // shows further down.
    stdfs::create_directories(home() / "more");
    const auto saved = answer("save_agent_advanced_path", R"({"profileId":"claude-code","skillDirs":"~/more"})");
    EXPECT_TRUE(saved.starts_with(R"({"profile_id":"claude-code","profile_name":"Claude Code",)")) << saved;
    // The text is kept as typed, with its "~", while the error for a missing folder shows the
    // expanded path.
    EXPECT_NE(saved.find(R"("skill_dirs_text":"~/more")"), std::string::npos) << saved;
    EXPECT_EQ(answer("save_agent_advanced_path", R"({"profileId":"claude-code","path":"~/none"})"),
              "error: 技能目录不存在：" + home().string() + "/none");

    // The id is "imported__" plus the folder name, and the name comes from the front matter. The
    // description is null because skill_md leaves that line out when it is given none.
    const auto imported = answer("import_agent_skill", R"({"sourcePath":"~/.claude/skills/pdf"})");
    EXPECT_EQ(imported, R"({"id":"imported__pdf","name":"PDF","description":null,"repo_id":"import","repo_label":"从客户端入库",)"
                        R"("relative_path":"pdf","mounted_agents":[],"mounted_paths":[],"is_local":true,"triggers":[],"suggestions":[]})");
    // The imported skill must also appear in the local list, so the import was stored and not just
    // answered.
    const auto local = answer("store_list_local_skills");
    EXPECT_NE(local.find(R"("id":"imported__pdf")"), std::string::npos) << local;
}

}  // namespace
}  // namespace vorn::store
