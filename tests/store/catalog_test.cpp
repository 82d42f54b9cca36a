// The catalogue of the enabled repositories' checkouts, its order and the repository counts.
#include <gtest/gtest.h>

#include "store/catalog.hpp"
#include "store/repos.hpp"
#include "store/skill_fixture.hpp"

namespace vorn::store {
namespace {

namespace stdfs = std::filesystem;
using test::skill_md;
using test::write_file;

class CatalogTest : public test::SkillStoreTest {};

TEST_F(CatalogTest, ListsTheSkillsOfTheCheckouts) {
    write_file(home() / "secret.txt", "TOPSECRET");
    write_file(home() / "outside" / "evil" / "SKILL.md", "---\nname: TOPSECRET\n---\n");
    add_synced_repo("r1", "team", "r1",
                    {{"tools/web search/SKILL.md", skill_md("Web Search", "Searches the web")},
                     {"SKILL.md", skill_md("Root")},
                     {"outer/SKILL.md", skill_md("Outer")},
                     {"outer/inner/SKILL.md", skill_md("Inner")},
                     {"big/SKILL.md", "---\nname: TOPSECRET\n---\n" + std::string(2 << 20, 'x')},
                     {"docs/readme.md", "no skill"}},
                    0, {{"outside", home() / "outside"}, {"leak/SKILL.md", home() / "secret.txt"}});
    ASSERT_TRUE(stdfs::is_symlink(paths().cache_dir / "r1" / "outside"));
    ASSERT_TRUE(stdfs::is_symlink(paths().cache_dir / "r1" / "leak" / "SKILL.md"));
    add_synced_repo("off", "team", "off", {{"x/SKILL.md", skill_md("Off")}});
    auto repos = load_repos(paths());
    for (auto& r : *repos)
        if (r.id == "off") r.enabled = false;
    ASSERT_TRUE(save_repos(paths(), *repos));

    auto catalog = list_catalog(paths());
    ASSERT_TRUE(catalog) << catalog.error().chain();
    std::vector<std::string> ids;
    for (const auto& s : *catalog) {
        ids.push_back(s.id);
        EXPECT_EQ(s.name.find("TOPSECRET"), std::string::npos);
        EXPECT_EQ(s.description.value_or("").find("TOPSECRET"), std::string::npos);
    }
    // Ordered by name within the one repository label.
    EXPECT_EQ(ids, (std::vector<std::string>{"r1__outer", "r1__tools--web-search", "r1__big"}));
    const auto& web = (*catalog)[1];
    EXPECT_EQ(web, (CatalogSkill{"r1__tools--web-search", "Web Search", "Searches the web", "r1", "team/r1",
                                 "tools/web search", false, false, false, false}));
    // A SKILL.md past the size limit falls back to the folder's name.
    EXPECT_EQ((*catalog)[2].name, "big");
    EXPECT_EQ((*catalog)[2].description, std::nullopt);

    EXPECT_EQ(count_repo_skills(paths(), "r1"), 3u);
    EXPECT_EQ(count_repo_skills(paths(), "off"), 0u);
    auto views = sorted_repo_views(*load_repos(paths()), paths());
    for (const auto& v : views) EXPECT_EQ(v.skill_count, v.id == "r1" ? 3u : 0u) << v.id;

    // A repository list that does not read fails the catalogue.
    write_file(paths().repos_file, "not toml [");
    EXPECT_FALSE(list_catalog(paths()));
    EXPECT_EQ(count_repo_skills(paths(), "r1"), 0u);
}

TEST(CatalogOrder, WeightsLabelsNamesAndStability) {
    auto entry = [](std::string repo_id, std::string label, std::string name) {
        CatalogSkill s;
        s.id = repo_id + "__" + name + "__" + label;
        s.repo_id = std::move(repo_id);
        s.repo_label = std::move(label);
        s.name = std::move(name);
        return s;
    };
    std::vector<SkillRepo> repos(4);
    repos[0].id = "w10", repos[0].weight = 10;
    repos[1].id = "w5", repos[1].weight = 5;
    repos[2].id = "neg", repos[2].weight = -1;
    repos[3].id = "w5", repos[3].weight = 7;  // a repeated id: the later weight
    const auto weights = repository_weights(repos);
    EXPECT_EQ(weights.at("w5"), 7);

    struct Case {
        const char* what;
        std::vector<CatalogSkill> input;
        std::vector<std::string> expected_ids;
    };
    const std::vector<Case> cases = {
        {"weights before labels",
         {entry("neg", "a", "a"), entry("gone", "a", "a"), entry("w5", "z", "z"), entry("w10", "zz", "z")},
         {"w10__z__zz", "w5__z__z", "gone__a__a", "neg__a__a"}},
        {"labels by bytes", {entry("x", "alpha", "a"), entry("x", "Alpha", "b")}, {"x__b__Alpha", "x__a__alpha"}},
        {"names by bytes", {entry("x", "l", "beta"), entry("x", "l", "Alpha")}, {"x__Alpha__l", "x__beta__l"}},
        {"a prefix first", {entry("x", "l", "ab"), entry("x", "l", "a")}, {"x__a__l", "x__ab__l"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto sorted = c.input;
        sort_catalog(sorted, weights);
        std::vector<std::string> ids;
        for (const auto& s : sorted) ids.push_back(s.id);
        EXPECT_EQ(ids, c.expected_ids);
    }
    // Equal in all three keys: gathered order.
    auto a = entry("x", "l", "n"), b = a;
    a.relative_path = "first", b.relative_path = "second";
    std::vector<CatalogSkill> same{a, b};
    sort_catalog(same, {});
    EXPECT_EQ(same[0].relative_path, "first");
}

}  // namespace
}  // namespace vorn::store
