#include "store/cli_skill.hpp"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "core/fs/files.hpp"
#include "core/log/capture.hpp"
#include "support/temp_home.hpp"

namespace fs = vorn::core::fs;
namespace log = vorn::core::log;
namespace store = vorn::store;
namespace stdfs = std::filesystem;

namespace {

std::string read(const stdfs::path& p) {
    auto r = fs::read_file(p);
    return r ? *r : std::string("<unreadable>");
}

void write(const stdfs::path& p, const std::string& bytes) {
    stdfs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << bytes;
}

using Paths = std::vector<stdfs::path>;

class CliSkillTest : public vorn::test::TempHomeTest {
protected:
    Paths install(const Paths& roots) {
        auto r = store::install_cli_skill(roots);
        EXPECT_TRUE(r) << (r ? "" : r.error().chain());
        return r ? *r : Paths{};
    }
    Paths remove(const Paths& roots) {
        auto r = store::remove_cli_skill(roots);
        EXPECT_TRUE(r) << (r ? "" : r.error().chain());
        return r ? *r : Paths{};
    }
};

}  // namespace

TEST(CliSkillText, FrontMatterSectionsAndCrlfAreFixed) {
    const std::string& t = store::cli_skill_text();
    EXPECT_TRUE(t.starts_with(
        "---\r\nname: vorn-cli\r\n"
        "description: 接入 VORN 本地 AI 网关的技能。能搜索、安装、管理 VORN 技能仓中的技能。当用户希望发现/安装/管理技能，"
        "或希望使用 VORN CLI 工具时使用。\r\n---\r\n"));
    for (std::size_t i = 0; i < t.size(); ++i) {
        if (t[i] == '\n') {
            ASSERT_TRUE(i > 0 && t[i - 1] == '\r') << "bare LF at " << i;
        }
        if (t[i] == '\r') {
            ASSERT_TRUE(i + 1 < t.size() && t[i + 1] == '\n') << "bare CR at " << i;
        }
    }
    EXPECT_TRUE(t.ends_with("\r\n"));
    std::size_t at = 0;
    for (const char* part : {"# VORN CLI 技能", "## 何时使用本技能", "## 命令清单", "vorn-cli status", "网关未运行",
                             "vorn-cli skill search <关键词>", "vorn-cli skill list", "vorn-cli skill info <技能ID>",
                             "vorn-cli skill install <技能ID>", "vorn-cli skill mount <技能ID> --target claude",
                             "vorn-cli skill mount <技能ID> --target codex", "vorn-cli skill mount <技能ID> --target both",
                             "vorn-cli skill uninstall <技能ID>", "vorn-cli skill suggest", "## 工作流程建议",
                             "## 注意事项", "which vorn-cli"}) {
        auto found = t.find(part, at);
        ASSERT_NE(found, std::string::npos) << "missing or out of order: " << part;
        at = found;
    }
    EXPECT_GT(t.size(), 2000u);
    EXPECT_LT(t.size(), 4000u);
}

TEST_F(CliSkillTest, InstallingTwiceWritesOnceAndCreatesAMissingRoot) {
    const stdfs::path root = home() / ".claude" / "skills";
    EXPECT_EQ(install({root}), Paths{root / "vorn"});
    EXPECT_EQ(read(root / "vorn" / "SKILL.md"), store::cli_skill_text());
    EXPECT_TRUE(store::is_our_cli_skill(root / "vorn"));
    EXPECT_EQ(install({root}), Paths{});

    // An empty "vorn" folder is taken.
    const stdfs::path other = home() / "other";
    stdfs::create_directories(other / "vorn");
    EXPECT_EQ(install({other}), Paths{other / "vorn"});
}

TEST_F(CliSkillTest, EntriesThatAreNotOursStayByteIdenticalThroughInstallAndRemoval) {
    log::CaptureSink sink;
    // A user's own skill that only mentions vorn-cli.
    const stdfs::path foreign = home() / "foreign";
    const std::string users = "---\nname: my-vorn\n---\nUses vorn-cli a lot.\n";
    write(foreign / "vorn" / "SKILL.md", users);
    // A "vorn" link to a folder that holds our very file: never followed.
    const stdfs::path linked = home() / "linked";
    const stdfs::path elsewhere = home() / "elsewhere";
    write(elsewhere / "SKILL.md", store::cli_skill_text());
    stdfs::create_directories(linked);
    stdfs::create_directory_symlink(elsewhere, linked / "vorn");
    // A plain file named "vorn", and a SKILL.md that is a link to our text.
    const stdfs::path plain = home() / "plain";
    write(plain / "vorn", "x");
    const stdfs::path link_file = home() / "link_file";
    stdfs::create_directories(link_file / "vorn");
    stdfs::create_symlink(elsewhere / "SKILL.md", link_file / "vorn" / "SKILL.md");

    const Paths roots{foreign, linked, plain, link_file};
    EXPECT_EQ(install(roots), Paths{});
    EXPECT_EQ(sink.find(log::Level::Warn, "vorn folder exists and is not ours; left alone").size(), 4u);
    EXPECT_EQ(remove(roots), Paths{});

    EXPECT_EQ(read(foreign / "vorn" / "SKILL.md"), users);
    EXPECT_TRUE(stdfs::is_symlink(linked / "vorn"));
    EXPECT_EQ(read(elsewhere / "SKILL.md"), store::cli_skill_text());
    EXPECT_EQ(read(plain / "vorn"), "x");
    EXPECT_TRUE(stdfs::is_symlink(link_file / "vorn" / "SKILL.md"));
}

TEST_F(CliSkillTest, RemovalDeletesOurFileAndTheFolderOnlyWhenEmpty) {
    const stdfs::path alone = home() / "alone";
    const stdfs::path beside = home() / "beside";
    stdfs::create_directories(alone);  // the user's own skill folder
    ASSERT_EQ(install({alone, beside}).size(), 2u);
    write(beside / "vorn" / "notes.md", "mine");

    EXPECT_EQ(remove({alone, beside}), (Paths{alone / "vorn", beside / "vorn"}));
    EXPECT_FALSE(stdfs::exists(alone / "vorn"));
    EXPECT_TRUE(stdfs::exists(alone));
    EXPECT_FALSE(stdfs::exists(beside / "vorn" / "SKILL.md"));
    EXPECT_EQ(read(beside / "vorn" / "notes.md"), "mine");
    EXPECT_EQ(remove({alone, beside}), Paths{});

    // Our file with LF line ends (an edited copy) still counts as ours.
    write(alone / "vorn" / "SKILL.md", "---\nname: vorn-cli\nchanged\n");
    EXPECT_EQ(remove({alone}), Paths{alone / "vorn"});
}

TEST_F(CliSkillTest, TheFirstFailingRootStopsAndEarlierRootsKeepTheirChange) {
    const stdfs::path good = home() / "good";
    const stdfs::path blocked = home() / "blocked";
    write(blocked, "a file where a folder belongs");
    auto r = store::install_cli_skill({good, blocked, home() / "never"});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "创建 skill 目录失败：" + (blocked / "vorn").string());
    EXPECT_TRUE(store::is_our_cli_skill(good / "vorn"));
    EXPECT_FALSE(stdfs::exists(home() / "never"));
}

TEST_F(CliSkillTest, RootsAreTheExistingFoldersOnceElseTheFirstCatalogueFolder) {
    stdfs::create_directories(home() / ".claude/skills");
    stdfs::create_directories(home() / "custom");
    stdfs::create_directories(home() / ".codex/skills");
    const std::string outside = (home() / "outside").string();
    stdfs::create_directories(outside);
    stdfs::path file = home() / "a-file";
    write(file, "x");

    struct Case {
        const char* agent;
        std::vector<std::string> extras;
        Paths expected;
    };
    const Case cases[] = {
        // The same folder as an extra, an extra written otherwise, and a default: listed once.
        {"claude-code", {"~/.claude/skills", "  ~/.claude/skills ", "custom"}, {home() / ".claude/skills", home() / "custom"}},
        {"Claude-Code", {"~/missing", "", file.string()}, {home() / ".claude/skills"}},
        // Codex: ~/.agents/skills is missing, ~/.codex/skills exists.
        {"codex", {outside}, {outside, home() / ".codex/skills"}},
        // Nothing exists: the first catalogue folder, whether or not it exists.
        {"kiro", {}, {home() / ".kiro/skills"}},
        {"my-agent", {"~/nowhere"}, {home() / ".agents/skills"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.agent);
        EXPECT_EQ(store::cli_skill_roots(c.agent, c.extras), c.expected);
    }
}

// A takeover killed while it wrote the file leaves a temp beside it: the next takeover or
// release takes it away (its writer is gone), so the folder is ours again, or goes.
TEST_F(CliSkillTest, ATempOfAKilledWriteGoesAtTheNextInstallOrRemoval) {
    const pid_t gone = ::fork();
    ASSERT_GE(gone, 0);
    if (gone == 0) ::_exit(0);
    ASSERT_EQ(::waitpid(gone, nullptr, 0), gone);
    const std::string temp = "SKILL.md.vorn-tmp." + std::to_string(gone) + ".0";
    const stdfs::path root = home() / "skills";

    write(root / "vorn" / temp, "---\nname: vorn-cli\nhalf");
    EXPECT_EQ(install({root}), Paths{root / "vorn"});
    EXPECT_FALSE(stdfs::exists(root / "vorn" / temp));
    EXPECT_EQ(read(root / "vorn" / "SKILL.md"), store::cli_skill_text());

    write(root / "vorn" / temp, "---\nname: vorn-cli\nhalf");
    EXPECT_EQ(remove({root}), Paths{root / "vorn"});
    EXPECT_FALSE(stdfs::exists(root / "vorn"));
}
