// Project names and the working folder of a place.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "agent/state/project.hpp"
#include "support/temp_home.hpp"

namespace {

using namespace vorn::agent;
namespace stdfs = std::filesystem;

// The field ok decides how result is read, so one table covers accepted names and each kind of
// error.
struct NameCase {
    const char* label;
    std::string name;
    const char* result;  // the trimmed name, or the error message
    bool ok;
};

class ProjectName : public ::testing::TestWithParam<NameCase> {};

TEST_P(ProjectName, IsCheckedInOrder) {
    const auto& c = GetParam();
    auto r = validate_project_name(c.name);
    // Has to match before the next line, which compares either the trimmed name or the error
    // message with the same field.
    ASSERT_EQ(r.has_value(), c.ok);
    EXPECT_EQ(r ? *r : r.error().message, c.result);
}

// The order of checks shows where a name breaks two rules: trim, empty, length, leading dot, path
// characters, control characters. A dot plus 40 letters is 41 characters and reports the length,
// not the dot. NUL is reported as a path character, although it is also a control character.
INSTANTIATE_TEST_SUITE_P(
    Cases, ProjectName,
    ::testing::Values(NameCase{"Plain", "demo", "demo", true},
                      NameCase{"TrimmedAround", "  b  ", "b", true},
                      NameCase{"FullWidthSpaceTrimmed", "\u3000b\u3000", "b", true},
                      NameCase{"InnerDotKept", "a.b", "a.b", true},
                      NameCase{"Empty", "", "项目名是空的", false},
                      NameCase{"OnlySpaces", " \t ", "项目名是空的", false},
                      NameCase{"FortyOne", std::string(41, 'a'), "项目名太长了", false},
                      NameCase{"TooLongBeforeDot", "." + std::string(40, 'a'), "项目名太长了", false},
                      NameCase{"DotLetters", ".hidden", "项目名不能以点开头", false},
                      NameCase{"Dot", ".", "项目名不能以点开头", false},
                      NameCase{"DotDot", "..", "项目名不能以点开头", false},
                      NameCase{"Slash", "a/b", "项目名不能带路径", false},
                      NameCase{"Backslash", "a\\b", "项目名不能带路径", false},
                      NameCase{"Nul", std::string("a\0b", 3), "项目名不能带路径", false},
                      NameCase{"Tab", "a\tb", "项目名含有控制字符", false},
                      NameCase{"C1Control", "a\u0085b", "项目名含有控制字符", false}),
    [](const auto& info) { return std::string(info.param.label); });

// The limit counts characters, not bytes: 40 of these take 120 bytes in UTF-8 and pass, and one
// more fails.
TEST(ProjectNameLength, FortyChineseCharactersPass) {
    std::string name;
    for (int i = 0; i < 40; ++i) name += "项";
    EXPECT_EQ(validate_project_name(name).value(), name);
    EXPECT_EQ(validate_project_name(name + "项").error().message, "项目名太长了");
}

// The category covers U+0000 to U+001F and U+007F to U+009F. The no-break space U+00A0 lies just
// past the end and is not included. In UTF-8 U+0085 takes two bytes, so the text has to be
// decoded, not checked byte by byte.
TEST(ControlChar, CategoryCc) {
    EXPECT_TRUE(has_control_char("\t"));
    EXPECT_TRUE(has_control_char("\n"));
    EXPECT_TRUE(has_control_char("\x7f"));
    EXPECT_TRUE(has_control_char("\u0085"));
    EXPECT_TRUE(has_control_char("\u009f"));
    EXPECT_FALSE(has_control_char("\u00a0"));
    EXPECT_FALSE(has_control_char(""));
    EXPECT_FALSE(has_control_char("项目"));
}

TEST(WorkDir, PlacesMapToFolders) {
    // The mapping works on paths alone, so this folder need not exist.
    const stdfs::path cfg = "/c";
    EXPECT_EQ(project_dir(cfg, "config", "x"), cfg);
    EXPECT_EQ(project_dir(cfg, "project", "demo"), cfg / "projects" / "demo");
    EXPECT_EQ(project_dir(cfg, "project", " demo "), cfg / "projects" / "demo");
    EXPECT_EQ(project_dir(cfg, "Config", "demo"), cfg / "projects" / "demo");
    // A name that fails the check is replaced by "default", so "../x" does not lead out of the
    // projects folder.
    EXPECT_EQ(project_dir(cfg, "project", "../x"), cfg / "projects" / "default");
    EXPECT_EQ(project_dir(cfg, "", ""), cfg / "projects" / "default");
}

TEST(WorkDir, EnsureCreatesTheFolderAndReportsFailures) {
    // This is a plain test without the fixture, so it makes its own temporary home.
    vorn::test::TempHome home;
    auto cfg = home.config_dir();
    auto dir = ensure_work_dir(cfg, "project", "demo");
    ASSERT_TRUE(dir) << dir.error().message;
    EXPECT_TRUE(stdfs::is_directory(cfg / "projects" / "demo"));
    // Config mode returns the configuration folder itself and ignores the project name.
    EXPECT_EQ(ensure_work_dir(cfg, "config", "demo").value(), cfg);

    // A file where the projects folder should be.
    auto blocked = home.path() / "blocked";
    stdfs::create_directories(blocked);
    { std::ofstream(blocked / "projects") << "x"; }
    // A regular file named "projects" stands where a folder is needed, so "demo" cannot be created
    // below it.
    auto failed = ensure_work_dir(blocked, "project", "demo");
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().message.starts_with("无法创建工作目录：")) << failed.error().message;
    // The system's error number may differ, so only the text in front of it is checked.
    EXPECT_NE(failed.error().message.find("(os error"), std::string::npos);
}

}  // namespace
