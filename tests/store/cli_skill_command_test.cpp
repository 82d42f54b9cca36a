// `vorn-cli skill` as the built program, in a temp HOME, on local git repositories.
#include <gtest/gtest.h>

#include "cli/cli_binary.hpp"
#include "core/process/run.hpp"
#include "store/install.hpp"
#include "store/repos.hpp"
#include "store/skill_fixture.hpp"
#include "store/store_files.hpp"

namespace vorn::store {
namespace {

namespace stdfs = std::filesystem;
using test::skill_md;
using test::write_file;

class SkillCommandLineTest : public test::SkillStoreTest {
protected:
    void SetUp() override {
        SkillStoreTest::SetUp();
        std::string long_md = "---\r\nname: Reader\r\ndescription: Reads PDF files\r\n---\r\n";
        for (int i = 5; i <= 40; ++i) long_md += (i == 7 ? "esc \x1b[31m red" : "line " + std::to_string(i)) + "\r\n";
        add_synced_repo("acme-tools", "acme", "tools",
                        {{"pdf/SKILL.md", long_md},
                         {"node/SKILL.md", skill_md("Node Helper", "react and vue, typescript too")},
                         {"web/SKILL.md", skill_md("Web", "for javascript")},
                         {"a1/SKILL.md", skill_md("A1")},
                         {"a2/SKILL.md", skill_md("A2")},
                         {"a3/SKILL.md", skill_md("A3")}},
                        900);
    }
    test::CliRun skill(std::vector<std::string> args, std::optional<stdfs::path> cwd = {}) {
        args.insert(args.begin(), "skill");
        if (!cwd) return test::run_cli(args);
        std::vector<std::string> argv{stdfs::absolute(test::cli_binary()).string()};
        argv.insert(argv.end(), args.begin(), args.end());
        core::process::RunOptions options;
        options.cwd = cwd;
        options.timeout = std::chrono::seconds(60);
        auto ran = core::process::run(argv, options);
        if (!ran) {
            ADD_FAILURE() << ran.error().chain();
            return {};
        }
        return {ran->exit_code.value_or(-1), ran->out.bytes(), ran->err.bytes()};
    }
    void expect(const std::vector<std::string>& args, const std::string& out, int status = 0) {
        const auto r = skill(args);
        EXPECT_EQ(r.out, out) << args.front();
        EXPECT_EQ(r.status, status) << r.err;
    }
};

TEST_F(SkillCommandLineTest, SearchListInfoInstallMount) {
    const std::string reader = "acme-tools__pdf | Reader | acme/tools\n  Reads PDF files\n";
    auto search_all = skill({"search", ""});
    EXPECT_EQ(search_all.status, 0);
    EXPECT_NE(search_all.out.find(reader), std::string::npos) << search_all.out;
    EXPECT_NE(search_all.out.find("acme-tools__a3 | A3 | acme/tools\n"), std::string::npos);
    expect({"search", "PDF"}, reader);
    expect({"search", "PDFX"}, "未找到匹配 \"PDFX\" 的技能\n");
    expect({"list"}, "暂无已安装技能\n");

    const auto failed = skill({"install", "nosuch"});
    EXPECT_EQ(failed.out, "");
    EXPECT_EQ(failed.status, 1);
    EXPECT_NE(failed.err.find("Error: 未找到技能：nosuch"), std::string::npos) << failed.err;

    expect({"install", "acme-tools__pdf"}, "已安装：acme-tools__pdf\n");
    std::string info = "ID: acme-tools__pdf\n名称: Reader\n来源: acme/tools\n路径: pdf\n描述: Reads PDF files\n\n"
                       "--- SKILL.md 前 30 行 ---\n---\nname: Reader\ndescription: Reads PDF files\n---\n";
    for (int i = 5; i <= 30; ++i) info += (i == 7 ? "esc \xEF\xBF\xBD[31m red" : "line " + std::to_string(i)) + "\n";
    expect({"info", "acme-tools__pdf"}, info);
    const auto unknown = skill({"info", "ACME-tools__pdf"});
    EXPECT_EQ(unknown.status, 1);
    EXPECT_EQ(unknown.out, "");
    EXPECT_NE(unknown.err.find("Error: 未找到技能：ACME-tools__pdf"), std::string::npos) << unknown.err;
    expect({"mount", "acme-tools__pdf", "--target", " CODEX "}, "已挂载 acme-tools__pdf 到 Codex\n");
    EXPECT_TRUE(stdfs::exists(home() / ".agents/skills/pdf/SKILL.md"));
    EXPECT_FALSE(stdfs::exists(home() / ".claude/skills/pdf"));
    expect({"mount", "acme-tools__pdf", "--target", "claude-code"}, "已挂载 acme-tools__pdf 到 Both\n");
    expect({"uninstall", "acme-tools__pdf"}, "已卸载：acme-tools__pdf\n");
}

TEST_F(SkillCommandLineTest, MountStateLabels) {
    StagedMeta staged;
    MountedMeta mounted;
    for (auto id : {"a1", "a2", "a3", "node", "web"}) staged.skills[std::string("acme-tools__") + id] = {id, "acme-tools", id, "1"};
    mounted.skills["acme-tools__a2"].claude_folder = "a2";
    mounted.skills["acme-tools__a2"].codex_folder = "a2";
    mounted.skills["acme-tools__a3"].claude_folder = "a3";
    mounted.skills["acme-tools__node"].codex_folder = "node";
    mounted.skills["acme-tools__web"].agents["cursor"] = "web";
    ASSERT_TRUE(save_staged(paths(), staged));
    ASSERT_TRUE(save_mounted(paths(), mounted));
    const auto r = skill({"list"});
    EXPECT_EQ(r.status, 0);
    for (auto line : {"acme-tools__a1 | A1 | 未挂载\n", "acme-tools__a2 | A2 | 已挂载(claude+codex)\n",
                      "acme-tools__a3 | A3 | 已挂载(claude)\n", "acme-tools__node | Node Helper | 已挂载(codex)\n",
                      "acme-tools__web | Web | 已挂载\n"})
        EXPECT_NE(r.out.find(line), std::string::npos) << line << r.out;
}

TEST_F(SkillCommandLineTest, SuggestAndOffline) {
    const auto project = home() / "project";
    write_file(project / "package.json", "{}");
    write_file(project / "tsconfig.json", "{}");
    ASSERT_TRUE(install_skill(paths(), "acme-tools__web"));
    const auto r = skill({"suggest"}, project);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "检测到项目特征: javascript, typescript, node, react, vue\n推荐技能：\n"
                     "  [score=4] acme-tools__node | Node Helper\n");
    const auto empty = home() / "empty";
    stdfs::create_directories(empty);
    EXPECT_EQ(skill({"suggest"}, empty).out, "当前目录无明显项目特征，未给出建议\n");

    // GitHub and Gitee on a closed loopback port: the cached catalogue still answers.
    write_gitconfig({{"github.com", "http://127.0.0.1:9/"}, {"gitee.com", "http://127.0.0.1:9/"}});
    const auto offline = skill({"search", "PDF"});
    EXPECT_EQ(offline.status, 0) << offline.err;
    EXPECT_EQ(offline.out, "acme-tools__pdf | Reader | acme/tools\n  Reads PDF files\n");
}

}  // namespace
}  // namespace vorn::store
