// The SKILL.md reader and the skill folder search.
#include <gtest/gtest.h>

#include <filesystem>

#include "store/catalog.hpp"
#include "store/skill_md.hpp"
#include "store/store_fixture.hpp"

namespace vorn::store {
namespace {

namespace stdfs = std::filesystem;
using test::write_file;

const std::string no_front_matter = "缺少 YAML frontmatter：建议补 name / description / triggers，Agent 才能判断何时调用";
const std::string no_description = "description 为空：建议用一句话写清「做什么 + 何时用」";
const std::string no_triggers = "未声明触发词：建议补 triggers 字段（如 triggers: 生成周报, 总结会议）";
const std::string no_sections = "SKILL.md 缺少 ## 分节：建议用「## 步骤 / ## 示例」结构化，长技能更易被完整执行";
// The count is in characters, not bytes: a Chinese description of 57 bytes is reported as 19.
std::string short_description(int n) { return "description 仅 " + std::to_string(n) + " 字：建议补充适用场景、输入与边界"; }

// A description of exactly 20 characters and a body with a section: no hints of their own.
const std::string good_description = "生成每周的工作报告，并且附上会议纪要摘要";  // 20 characters
// The leading newline leaves a blank line after the front matter, and the "## " heading keeps the
// missing-sections hint out of cases that are about something else.
const std::string sections = "\n## 步骤\n做事\n";

// The front text must end with a newline, or the closing "---" would be glued to its last line.
std::string with_front(const std::string& front) { return "---\n" + front + "---\n" + sections; }

std::string repeated(char c, std::size_t n) { return std::string(n, c); }

TEST(SkillMd, ReviewCases) {
    // This becomes "t1, t2, ..., t13", while the list below stops at t12: the reader is expected
    // to keep the first twelve triggers and drop the rest.
    std::string thirteen;
    for (int i = 1; i <= 13; ++i) thirteen += (i > 1 ? ", " : "") + std::string("t") + std::to_string(i);
    std::vector<std::string> twelve;
    for (int i = 1; i <= 12; ++i) twelve.push_back("t" + std::to_string(i));

    struct Case {
        const char* what;
        std::string text;
        std::string name;
        // No value means that no description was found, which the test keeps apart from a short
        // one such as ">".
        std::optional<std::string> description;
        std::vector<std::string> triggers;
        // Hints are compared as a list, so their order counts: front matter, description,
        // triggers, sections.
        std::vector<std::string> hints;
    };
    const std::string d = "description: " + good_description + "\n";
    // Some expectations need working out. "a|b;c，a ,  ,d" loses the repeated a and the blank
    // piece, leaving a, b, c, d. A trigger of 40 bytes stays and one of 41 goes. Cutting 3 bytes
    // from the good description removes one UTF-8 character, so 20 become 19 and the hint appears.
    // The folded block is not unfolded: its description is the single character ">". Headings are
    // also looked for inside front matter, so "# a comment" can supply the name.
    const std::vector<Case> cases = {
        {"quoted name", with_front("name: 'pdf tools'\n" + d + "triggers: pdf\n"), "pdf tools", good_description, {"pdf"}, {}},
        {"double then single quotes", with_front("name: \"'x'\"\n" + d + "triggers: a\n"), "x", good_description, {"a"}, {}},
        {"key Name", with_front("Name: Report\n" + d + "triggers: a\n"), "Report", good_description, {"a"}, {}},
        {"first name wins", with_front("name: a\nname: b\n" + d + "triggers: a\n"), "a", good_description, {"a"}, {}},
        {"inline separators", with_front("name: n\n" + d + "triggers: a, b；c、d\n"), "n", good_description,
         {"a", "b", "c", "d"}, {}},
        {"every separator and repeats", with_front("name: n\n" + d + "keywords: a|b;c，a ,  ,d\n"), "n", good_description,
         {"a", "b", "c", "d"}, {}},
        {"list form", with_front("name: n\n" + d + "triggers:\n  - a\n  - \"b\"\n"), "n", good_description, {"a", "b"}, {}},
        {"list items of another key", with_front("name: n\n" + d + "tags:\n  - a\n触发词: 周报\n"), "n", good_description,
         {"周报"}, {}},
        {"a value closes the list", with_front("name: n\ntriggers:\n- a\n" + d + "- b\n"), "n", good_description, {"a"}, {}},
        {"40 and 41 bytes", with_front("name: n\n" + d + "triggers: " + repeated('x', 40) + ", " + repeated('y', 41) + "\n"),
         "n", good_description, {repeated('x', 40)}, {}},
        {"the 13th trigger", with_front("name: n\n" + d + "triggers: " + thirteen + "\n"), "n", good_description, twelve, {}},
        {"19 characters", with_front("name: n\ndescription: " + good_description.substr(0, good_description.size() - 3) +
                                     "\ntriggers: a\n"),
         "n", good_description.substr(0, good_description.size() - 3), {"a"}, {short_description(19)}},
        {"folded block", with_front("name: n\ndescription: >\n  long text\ntriggers: a\n"), "n", ">", {"a"},
         {short_description(1)}},
        {"comment line as heading",
         "---\n# a comment\n" + good_description + "\ntriggers: a\n---\n" + sections, "a comment", good_description,
         {"a"}, {}},
        {"heading and paragraph fallbacks", "# Weekly\n\n#tag\nWrites the report.\n## 步骤\n", "Weekly",
         "Writes the report.", {}, {no_front_matter, short_description(18), no_triggers}},
        {"nothing at all", "just words", "folder", std::nullopt, {},
         {no_front_matter, no_description, no_triggers, no_sections}},
        {"front matter not at the start", "\n---\nname: x\n---\n", "folder", std::nullopt, {},
         {no_front_matter, no_description, no_triggers, no_sections}},
        {"CRLF lines", "---\r\nname: crlf\r\ndescription: " + good_description + "\r\ntriggers: a\r\n---\r\n## s\r\n", "crlf",
         good_description, {"a"}, {}},
        {"section at the very start", "## 步骤\n", "folder", std::nullopt, {}, {no_front_matter, no_description, no_triggers}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto r = review_skill_text(c.text, "folder");
        EXPECT_EQ(r.name, c.name);
        EXPECT_EQ(r.description, c.description);
        EXPECT_EQ(r.triggers, c.triggers);
        EXPECT_EQ(r.hints, c.hints);
    }
    // With neither text nor a folder name to fall back on, the name is the fixed word "skill".
    EXPECT_EQ(review_skill_text("", "").name, "skill");
}

class SkillFilesTest : public test::StoreTest {};

TEST_F(SkillFilesTest, FilesAreReadUpToOneMebibyte) {
    const auto dir = home() / "my-skill";
    write_file(dir / "SKILL.md", "---\nname: mine\n---\n");
    auto read = read_skill_summary(dir / "SKILL.md");
    ASSERT_TRUE(read) << read.error().chain();
    EXPECT_EQ(read->name, "mine");

    // Text without a name takes the name of the folder that holds the file, here "my-skill", and
    // not that of the file itself.
    write_file(dir / "NONAME.md", "text");
    auto fallback = review_skill_md(dir / "NONAME.md");
    ASSERT_TRUE(fallback);
    EXPECT_EQ(fallback->name, "my-skill");

    const std::string path_text = (dir / "SKILL.md").string();
    // 2 << 20 is 2 MiB, twice the limit. The front matter at the top is well formed, so the
    // failure shows that an oversized file is refused whole and not cut down to its first part.
    write_file(dir / "SKILL.md", "---\nname: big\n---\n" + std::string(2 << 20, 'x'));
    for (const auto& [what, file] : std::vector<std::pair<std::string, stdfs::path>>{
             {"too large", dir / "SKILL.md"}, {"missing", dir / "nosuch.md"}}) {
        SCOPED_TRACE(what);
        auto big = review_skill_md(file);
        ASSERT_FALSE(big);
        EXPECT_EQ(big.error().message, "无法读取 " + file.string());
    }
    // The bytes 0xFF and 0xFE cannot occur in UTF-8, and such a file is an error instead of a
    // skill with a damaged name.
    write_file(dir / "SKILL.md", std::string("name: \xff\xfe"));
    EXPECT_FALSE(review_skill_md(dir / "SKILL.md"));
}

TEST_F(SkillFilesTest, SkillFolderSearch) {
    const auto root = home() / "repo";
    const auto secret = home() / "secret";
    // This skill lies outside the searched root, so it could turn up in a result only through one
    // of the links made below.
    write_file(secret / "SKILL.md", "secret");
    struct Case {
        const char* what;
        std::vector<std::string> files;            // below root
        std::vector<std::pair<std::string, stdfs::path>> links;  // below root -> target
        std::vector<std::string> expected;         // below root; "." is root itself
    };
    const std::string six = "a/b/c/d/e/f";
    // The depth limit is five folders below the start: a/b/c/d/e is found, a/b/c/d/e/f is not. A
    // folder that is a skill ends the search on its branch, which is why x and a/b are missing
    // from the expected lists.
    const std::vector<Case> cases = {
        {"the start itself", {"SKILL.md", "x/SKILL.md"}, {}, {"."}},
        {"five levels down", {"a/b/c/d/e/SKILL.md"}, {}, {"a/b/c/d/e"}},
        {"six levels down", {six + "/SKILL.md"}, {}, {}},
        {"hidden folder", {".hidden/SKILL.md", ".git/x/SKILL.md"}, {}, {}},
        {"SKILL.md that is a folder", {"a/SKILL.md/x"}, {}, {}},
        {"nested skill", {"a/SKILL.md", "a/b/SKILL.md"}, {}, {"a"}},
        {"links are not followed", {}, {{"out", secret}, {"l/SKILL.md", secret / "SKILL.md"}}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case starts from an empty root, or skills left by the case before would be found
        // again.
        stdfs::remove_all(root);
        stdfs::create_directories(root);
        for (const auto& f : c.files) write_file(root / f, "---\nname: s\n---\n");
        for (const auto& [at, to] : c.links) {
            stdfs::create_directories((root / at).parent_path());
            stdfs::create_symlink(to, root / at);
        }
        std::vector<stdfs::path> expected;
        // The root is added as it is because root / "." would be a different path in the
        // comparison, though it names the same folder.
        for (const auto& e : c.expected) expected.push_back(e == "." ? root : root / e);
        EXPECT_EQ(find_skill_dirs(root), expected);
    }
    EXPECT_TRUE(find_skill_dirs(home() / "nosuch").empty());

    // The search stops growing after the first subtree that takes it past 60.
    stdfs::remove_all(root);
    // Each folder adds one skill. The 60th result is not yet past the limit and the 61st is, so 61
    // of the 70 come back.
    for (int i = 0; i < 70; ++i) write_file(root / ("s" + std::to_string(i)) / "SKILL.md", "x");
    EXPECT_EQ(find_skill_dirs(root).size(), 61u);
}

}  // namespace
}  // namespace vorn::store
