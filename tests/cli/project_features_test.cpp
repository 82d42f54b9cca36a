// Project feature detection and suggestion scoring of `vorn-cli skill suggest`.
#include <gtest/gtest.h>

#include <fstream>

#include "cli/project_features.hpp"
#include "support/temp_home.hpp"

namespace vorn::cli {
namespace {

namespace stdfs = std::filesystem;

TEST(ProjectFeatures, MarkerTable) {
    struct Case {
        std::vector<std::string> files;
        std::vector<std::string> dirs;
        std::vector<std::string> tags;
    };
    const std::vector<Case> cases = {
        {{"package.json", "tsconfig.json"}, {}, {"javascript", "typescript", "node", "react", "vue"}},
        {{"pom.xml", "build.gradle"}, {}, {"java", "maven", "gradle", "android"}},
        {{"pyproject.toml", "requirements.txt"}, {}, {"python"}},
        {{"App.csproj"}, {}, {"csharp", "dotnet", ".net"}},
        {{"csproj"}, {}, {}},
        {{}, {"go.mod"}, {"go", "golang"}},
        {{"PACKAGE.JSON"}, {}, {"javascript", "typescript", "node", "react", "vue"}},
        {{"cargo.toml", "Gemfile", "composer.json"}, {}, {"rust", "cargo", "ruby", "php"}},
        {{"README.md"}, {}, {}},
    };
    for (const auto& c : cases) {
        test::TempHome home;
        const auto dir = home.path() / "p";
        stdfs::create_directories(dir);
        for (const auto& f : c.files) std::ofstream(dir / f) << "x";
        for (const auto& d : c.dirs) stdfs::create_directories(dir / d);
        EXPECT_EQ(detect_project_features(dir), c.tags) << (c.files.empty() ? c.dirs.front() : c.files.front());
    }
    EXPECT_TRUE(detect_project_features("/nonexistent/folder").empty());
}

TEST(ProjectFeatures, Scoring) {
    auto entry = [](std::string id, std::string name, std::optional<std::string> description, bool staged = false) {
        store::CatalogSkill s;
        s.id = std::move(id);
        s.name = std::move(name);
        s.description = std::move(description);
        s.staged = staged;
        return s;
    };
    struct Case {
        std::vector<std::string> tags;
        store::CatalogSkill skill;
        std::int32_t score;  // 0: not suggested
    };
    const std::vector<Case> cases = {
        {{"go", "golang"}, entry("r__tools", "Go Tools", std::nullopt), 1},
        {{"go", "golang"}, entry("r__tools", "Go Tools", "for golang"), 2},
        {{"java", "javascript"}, entry("r__x", "X", "JavaScript helper"), 2},
        {{"rust"}, entry("r__x", "X", "nothing here"), 0},
        {{"rust"}, entry("r__rust", "Rust", std::nullopt, true), 0},
    };
    for (const auto& c : cases) {
        auto got = score_suggestions({c.skill}, c.tags);
        if (c.score == 0) EXPECT_TRUE(got.empty()) << c.skill.name;
        else {
            ASSERT_EQ(got.size(), 1u) << c.skill.name;
            EXPECT_EQ(got[0].score, c.score) << c.skill.name;
        }
    }
    auto ranked = score_suggestions({entry("a", "one go", std::nullopt), entry("b", "go golang", std::nullopt),
                                     entry("c", "two go", std::nullopt)},
                                    {"go", "golang"});
    sort_suggestions(ranked);
    ASSERT_EQ(ranked.size(), 3u);
    EXPECT_EQ(ranked[0].skill.id, "b");
    EXPECT_EQ(ranked[1].skill.id, "a");
    EXPECT_EQ(ranked[2].skill.id, "c");
}

}  // namespace
}  // namespace vorn::cli
