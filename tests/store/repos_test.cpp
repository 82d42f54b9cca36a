// The repository list: built-ins and their repairs, add / update / remove, labels and views.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "core/record/record.hpp"
#include "store/repo_views.hpp"
#include "store/repos.hpp"
#include "store/skills_folders.hpp"
#include "store/store_files.hpp"
#include "store/store_fixture.hpp"

namespace vorn::store {
namespace {

namespace stdfs = std::filesystem;
using test::file_text;
using test::write_file;

// Checks how the repository list is repaired on load, edited and shown. The fixture tests mostly
// plant files in a temporary store, call the load, add, update or remove functions, and compare
// both the result and the file on disk, because a refused change must leave the bytes alone. The
// RepoRecords tests work on records in memory and cover ids, labels, addresses and sort order. A
// last test covers folder lists, where different spellings of one path count once.
class RepoListTest : public test::StoreTest {
protected:
    // Writes the records as they are, without the checks of add_repo or the repairs of load_repos,
    // so a test can plant a list that needs repair.
    void write_repos(const std::vector<SkillRepo>& repos) {
        write_file(paths().repos_file, core::record::write_toml(RepoStore{repos}));
    }
};

// An empty clone_url stands for a GitHub address built from owner and repo, and a missing refresh
// time means the entry was never fetched. Both differences decide cases below.
SkillRepo entry(std::string id, std::string owner, std::string repo, std::int32_t weight, bool enabled,
                std::string clone_url = {}, std::optional<std::string> refreshed = std::nullopt) {
    SkillRepo r;
    r.id = std::move(id);
    r.owner = std::move(owner);
    r.repo = std::move(repo);
    r.branch = "main";
    r.clone_url = std::move(clone_url);
    r.weight = weight;
    r.enabled = enabled;
    r.last_refresh_at = std::move(refreshed);
    return r;
}

const std::string main_url = "https://gitee.com/brelwick/loam-skills";
const std::string anthropics_url = "https://github.com/anthropics/skills";

// Keeps the order of the list, so comparing the ids also checks the sorting.
std::vector<std::string> ids_of(const std::vector<SkillRepo>& repos) {
    std::vector<std::string> out;
    for (const auto& r : repos) out.push_back(r.id);
    return out;
}

TEST_F(RepoListTest, LoadRepairsTheBuiltIns) {
    struct Case {
        const char* name;
        std::vector<SkillRepo> stored;
        std::vector<SkillRepo> expected;
    };
    SkillRepo main = default_repos()[0];
    SkillRepo anthropics = default_repos()[1];
    SkillRepo mine = entry("me-mine", "me", "mine", 150, true, "https://gitlab.com/me/mine");
    // Keeps the built-in id but points at another repository. Loading must put back the address,
    // owner and repo that belong to the id.
    SkillRepo foreign_main = main;
    foreign_main.clone_url = "https://example.org/x/y";
    foreign_main.owner = "x";
    foreign_main.repo = "y";
    // A branch of blanks counts as missing and is replaced by the built-in one.
    SkillRepo main_blank_branch = main;
    main_blank_branch.branch = "  ";
    // The same address as the main built-in, in other letter case and under another id. It is
    // taken as the main one, so no second entry is added. It keeps its id and spelling, but its
    // weight goes from 5 to 200 and it is switched on.
    SkillRepo my_copy_of_main = entry("mine-main", "brelwick", "loam-skills", 5, false, "HTTPS://GITEE.COM/brelwick/loam-skills");
    SkillRepo my_copy_repaired = my_copy_of_main;
    my_copy_repaired.weight = 200;
    my_copy_repaired.enabled = true;
    // This entry and the next differ only in the refresh time. The one fetched before stays
    // enabled, the one never fetched is switched off.
    SkillRepo dravik_fetched = entry("dravik-pellow-skills", "Dravik", "pellow-skills", 40, true, {}, "1700000000");
    SkillRepo dravik_never = entry("dravik-pellow-skills", "Dravik", "pellow-skills", 40, true);
    SkillRepo dravik_off = dravik_never;
    dravik_off.enabled = false;
    // An entry for the former main repository stays in the list and stays enabled, but its weight
    // drops from 90 to 10.
    SkillRepo old_main = entry("tarnmoss-loam-skills", "tarnmoss", "loam-skills", 90, true, "https://atomgit.com/tarnmoss/loam-skills");
    SkillRepo old_main_low = old_main;
    old_main_low.weight = 10;
    // Both the weight of 5 and the disabled state are undone on load.
    SkillRepo anthropics_low = anthropics;
    anthropics_low.weight = 5;
    anthropics_low.enabled = false;

    // An empty stored list gets back only the two preferred built-ins; the optional ones are not
    // added to a list that already exists. In the last row anthropics/skills comes before me/mine
    // by label.
    const Case cases[] = {
        {"only anthropics, low and disabled", {anthropics_low}, {main, anthropics}},
        {"main pointing elsewhere", {foreign_main, anthropics}, {main, anthropics}},
        {"main with a blank branch", {main_blank_branch, anthropics}, {main, anthropics}},
        {"the main address under another id", {anthropics, my_copy_of_main}, {my_copy_repaired, anthropics}},
        {"optional built-in fetched before stays on", {main, anthropics, dravik_fetched}, {main, anthropics, dravik_fetched}},
        {"optional built-in never fetched goes off", {main, anthropics, dravik_never}, {main, anthropics, dravik_off}},
        {"old main sinks", {main, anthropics, old_main}, {main, anthropics, old_main_low}},
        {"empty list", {}, {main, anthropics}},
        {"anthropics inserted second, then sorted by label", {main, mine}, {main, anthropics, mine}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Replaces the file for each row, so no row depends on the repairs of the one before.
        write_repos(c.stored);
        auto loaded = load_repos(paths());
        ASSERT_TRUE(loaded) << loaded.error().chain();
        EXPECT_EQ(*loaded, c.expected);
        // The repaired list must also be saved, not only returned.
        auto saved = parse_repo_store(file_text(paths().repos_file));
        ASSERT_TRUE(saved);
        EXPECT_EQ(saved->repos, c.expected);
    }
}

TEST_F(RepoListTest, AnUpToDateFileKeepsItsBytesAndOrder) {
    // The comment would be lost if the list were written out again, and the two entries are stored
    // in the opposite of the default order. Both surviving shows that loading neither rewrites nor
    // sorts a list that needs no repair.
    std::string text = "# my list\n" + core::record::write_toml(RepoStore{{default_repos()[1], default_repos()[0]}});
    write_file(paths().repos_file, text);
    auto loaded = load_repos(paths());
    ASSERT_TRUE(loaded) << loaded.error().chain();
    EXPECT_EQ(ids_of(*loaded), (std::vector<std::string>{"anthropics-skills", "brelwick-loam-skills"}));
    EXPECT_EQ(file_text(paths().repos_file), text);
}

TEST_F(RepoListTest, AFileThatDoesNotReadFailsTheLoad) {
    // A missing field, a number above 2147483647, a wrong type and broken syntax all give the same
    // message, with the detail kept in the causes.
    const char* bad[] = {
        "[[repos]]\nid = \"a\"\nbranch = \"main\"\n",                                       // no enabled
        "[[repos]]\nid = \"a\"\nbranch = \"main\"\nenabled = true\nweight = 3000000000\n",  // weight beyond i32
        "repos = 1\n",
        "not toml [",
    };
    for (const char* text : bad) {
        write_file(paths().repos_file, text);
        auto loaded = load_repos(paths());
        ASSERT_FALSE(loaded) << text;
        EXPECT_EQ(loaded.error().message, "仓库配置格式错误");
        EXPECT_FALSE(loaded.error().causes.empty());
        EXPECT_EQ(file_text(paths().repos_file), text);
        // Adding must fail as well. Starting from an empty list here would overwrite entries the
        // user may still be able to rescue by hand.
        EXPECT_FALSE(add_repo(paths(), "o/r", "main", 1));
        EXPECT_EQ(file_text(paths().repos_file), text);
    }
}

TEST_F(RepoListTest, AddUpdateRemove) {
    auto p = paths();
    // Spaces, the trailing slash and .git are dropped from the address, and the branch is trimmed
    // to dev. The id is lowercased while the clone address keeps its letter case. No file exists
    // yet, so the new entry joins the five built-ins, and its weight of 60 puts it third.
    auto added = add_repo(p, "  https://github.com/Alice/My-Skills.git/ ", " dev ", 60);
    ASSERT_TRUE(added) << added.error().chain();
    EXPECT_EQ(ids_of(*added), (std::vector<std::string>{"brelwick-loam-skills", "anthropics-skills", "alice-my-skills",
                                                        "composiohq-awesome-claude-skills", "dravik-pellow-skills",
                                                        "ostrel-myclaude"}));
    const auto& alice = (*added)[2];
    EXPECT_EQ(alice.branch, "dev");
    EXPECT_EQ(alice.clone_url, "https://github.com/Alice/My-Skills");
    EXPECT_TRUE(alice.enabled);

    struct Refusal {
        const char* address;
        const char* branch;
        const char* message;
    };
    // A duplicate is found whatever its letter case, as alice/MY-SKILLS also leads to the id
    // alice-my-skills. In a:b/c the shorthand gives owner a:b and repo c, and the colon makes the
    // id a:b-c unusable.
    const Refusal refusals[] = {
        {"alice/MY-SKILLS", "main", "仓库已存在：alice/MY-SKILLS"},
        {"o/r", "  ", "branch 不能为空"},
        {"", "main", "git 地址不能为空"},
        {"a:b/c", "main", "非法仓库 ID：\"a:b-c\""},
        // The branch is checked when stored, not first at the next refresh.
        {"o/r", "main$(touch x)", "分支名不合法：main$(touch x)"},
        {"o/r", " -x ", "分支名不合法：-x"},
        {"o/r", "a..b", "分支名不合法：a..b"},
    };
    // Compared after each refusal, so a refused add may not even rewrite the file with the same
    // entries.
    const std::string before = file_text(p.repos_file);
    for (const auto& r : refusals) {
        auto refused = add_repo(p, r.address, r.branch, 1);
        ASSERT_FALSE(refused) << r.address;
        EXPECT_EQ(refused.error().message, r.message);
        EXPECT_EQ(file_text(p.repos_file), before);
    }

    // A blank branch means keep the old one, just as an absent value leaves its field alone. The
    // weight of 300 moves the entry to the front, which is why index 0 is used from here on.
    auto updated = update_repo(p, "alice-my-skills", std::string("  "), 300, false);
    ASSERT_TRUE(updated);
    EXPECT_EQ((*updated)[0].id, "alice-my-skills");
    EXPECT_EQ((*updated)[0].branch, "dev");
    EXPECT_EQ((*updated)[0].weight, 300);
    EXPECT_FALSE((*updated)[0].enabled);
    // A slash inside a branch name is allowed, and the spaces around it are trimmed.
    auto branch = update_repo(p, "alice-my-skills", std::string(" feature/x "), std::nullopt, std::nullopt);
    ASSERT_TRUE(branch);
    EXPECT_EQ((*branch)[0].branch, "feature/x");
    const std::string checked_before = file_text(p.repos_file);
    // Updating applies the same branch check as adding, so a bad name cannot get in by a later
    // edit.
    for (const char* bad : {"main$(touch x)", "-x", "a b"}) {
        auto refused = update_repo(p, "alice-my-skills", std::string(bad), std::nullopt, std::nullopt);
        ASSERT_FALSE(refused) << bad;
        EXPECT_EQ(refused.error().message, "分支名不合法：" + std::string(bad));
        EXPECT_EQ(file_text(p.repos_file), checked_before);
    }
    // Lookup by id is exact: the stored id is lowercase, so this spelling is not found.
    auto unknown = update_repo(p, "Alice-My-Skills", std::nullopt, 1, std::nullopt);
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().message, "未找到仓库：Alice-My-Skills");

    // Plants a cached copy so that removing the entry has a directory to delete.
    write_file(p.cache_dir / "alice-my-skills" / ".git" / "HEAD", "x");
    auto removed = remove_repo(p, "alice-my-skills");
    ASSERT_TRUE(removed) << removed.error().chain();
    EXPECT_EQ(removed->size(), 5u);
    EXPECT_FALSE(stdfs::exists(p.cache_dir / "alice-my-skills"));
    // Only the directory of the removed repository goes; the cache directory around it stays.
    EXPECT_TRUE(stdfs::is_directory(p.cache_dir));

    const std::string kept = file_text(p.repos_file);
    // Removing an id that is not in the list succeeds and leaves the file alone, whereas updating
    // one is an error.
    auto none = remove_repo(p, "nosuch");
    ASSERT_TRUE(none);
    EXPECT_EQ(none->size(), 5u);
    EXPECT_EQ(file_text(p.repos_file), kept);
}

TEST_F(RepoListTest, RemoveChecksTheIdBeforeReadingAnything) {
    // The id becomes a directory name under the cache, and that directory is deleted. A separator
    // or .. could lead outside it, and an empty id would name the cache directory itself.
    for (const char* id : {"a/b", "a\\b", "c:x", "..", "", " a", "../x"}) {
        auto refused = remove_repo(paths(), id);
        ASSERT_FALSE(refused) << id;
        // The message shows the id in escaped form, so a single backslash appears doubled.
        EXPECT_EQ(refused.error().message, "非法仓库 ID：\"" + std::string(id == std::string("a\\b") ? "a\\\\b" : id) + "\"");
    }
    // The store directory was never created, which shows that the id is refused before the list is
    // loaded or saved.
    EXPECT_FALSE(stdfs::exists(paths().root));
}

TEST_F(RepoListTest, RemovingACacheEntryThatIsALinkUnlinksItOnly) {
    auto p = paths();
    write_file(home() / "precious" / "keep.txt", "mine");
    stdfs::create_directories(p.cache_dir);
    // The cache entry is a link to a folder outside the store. Following it during removal would
    // delete the user's own files.
    stdfs::create_directory_symlink(home() / "precious", p.cache_dir / "anthropics-skills");
    ASSERT_TRUE(remove_repo(p, "anthropics-skills"));
    // symlink_status looks at the link itself; a plain exists would follow it to the target.
    EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(p.cache_dir / "anthropics-skills")));
    EXPECT_EQ(file_text(home() / "precious" / "keep.txt"), "mine");
}

TEST(RepoRecords, LabelsAddressesAndKinds) {
    ParsedRepoUrl parsed{"https://github.com/Alice/My-Skills", "github.com", "Alice", "My-Skills", true, "Alice/My-Skills"};
    auto r = repo_from_parsed(parsed, "  main ", 7);
    EXPECT_EQ(r.id, "alice-my-skills");
    EXPECT_EQ(r.branch, "main");
    EXPECT_EQ(r.weight, 7);
    EXPECT_TRUE(r.enabled);
    // Lowercasing is not limited to ASCII: ÄB becomes äb.
    EXPECT_EQ(repo_from_parsed({"", "h", "ÄB", "Cd", false, ""}, "m", 0).id, "äb-cd");

    // Owner and repo are trimmed before the id and the address are built from them.
    auto g = github_repo(" o ", " r ", "main");
    EXPECT_EQ(g.clone_url, "https://github.com/o/r");
    EXPECT_EQ(g.id, "o-r");
    EXPECT_EQ(g.weight, 0);

    struct Case {
        const char* owner;
        const char* repo;
        const char* clone_url;
        const char* label;
        bool github;
    };
    // The label is owner/repo when there is an owner, otherwise the trimmed clone address. With
    // neither, the address is built from an empty owner, hence the double slash. An empty clone
    // address counts as GitHub.
    const Case cases[] = {
        {"o", "r", "https://gitee.com/o/r", "o/r", false},
        {"", "r", "  https://gitlab.com/x/r  ", "https://gitlab.com/x/r", false},
        {"", "r", "", "https://github.com//r", true},
        {"o", "r", "https://example.org/github.com/r", "o/r", true},  // a substring test
        {"o", "r", "HTTPS://GITHUB.COM/o/r", "o/r", true},
    };
    for (const auto& c : cases) {
        SkillRepo x;
        x.owner = c.owner;
        x.repo = c.repo;
        x.clone_url = c.clone_url;
        EXPECT_EQ(repo_label(x), c.label) << c.clone_url;
        EXPECT_EQ(is_github_repo(x), c.github) << c.clone_url;
    }

    SkillRepo preferred;
    preferred.id = "mine";
    // The address comparison ignores letter case and a .git ending, so this entry is preferred
    // although its id is not a built-in one.
    preferred.clone_url = "HTTPS://GITEE.COM/BRELWICK/LOAM-SKILLS.git";
    EXPECT_TRUE(is_preferred_repo(preferred));
    // Without an address only the id can decide, and it must match exactly: the capitalised
    // spelling below is refused, the lowercase one accepted.
    preferred.clone_url = "";
    EXPECT_FALSE(is_preferred_repo(preferred));
    preferred.id = "Anthropics-Skills";
    EXPECT_FALSE(is_preferred_repo(preferred));
    preferred.id = "anthropics-skills";
    EXPECT_TRUE(is_preferred_repo(preferred));
}

TEST(RepoRecords, ViewsAndTheirOrder) {
    // With no owner, the trimmed clone address has to serve as the label too.
    SkillRepo spaced = entry("x", "", "r", 150, true, "  https://gitlab.com/x/r  ");
    spaced.last_error = "boom";
    // Disabled entries still get a view, including their skill count.
    SkillRepo both = entry("o-r", "o", "r", 200, false, "https://gitee.com/o/r", "17");
    SkillRepo bare = entry("b", "b", "a", 150, true);
    SkillRepo nobody = entry("n", "", "z", -1, true);
    std::vector<SkillRepo> repos{spaced, both, bare, nobody};
    // The counter is asked by repository id, so the 3 must turn up only in the view of o-r.
    auto counter = [](const std::string& id) -> std::uint64_t { return id == "o-r" ? 3 : 0; };

    auto views = repo_views(repos, counter);
    ASSERT_EQ(views.size(), 4u);
    EXPECT_EQ(views[0].clone_url, "https://gitlab.com/x/r");
    EXPECT_EQ(views[0].label, "https://gitlab.com/x/r");
    EXPECT_EQ(views[0].last_error, "boom");
    EXPECT_EQ(views[1].label, "o/r");
    EXPECT_EQ(views[1].clone_url, "https://gitee.com/o/r");
    EXPECT_EQ(views[1].skill_count, 3u);
    EXPECT_EQ(views[2].clone_url, "https://github.com/b/a");
    EXPECT_EQ(views[2].label, "b/a");
    EXPECT_EQ(views[3].clone_url, "https://github.com//z");
    EXPECT_EQ(views[3].label, "https://github.com//z");
    // Pins the field order, and that an absent refresh time or error is written as null instead of
    // being left out.
    EXPECT_EQ(core::record::write_json(views[2]),
              R"({"id":"b","owner":"b","repo":"a","branch":"main","weight":150,"enabled":true,)"
              R"("clone_url":"https://github.com/b/a","label":"b/a","last_refresh_at":null,"last_error":null,"skill_count":0})");

    // Higher weights come first and equal weights are ordered by label. At 150, b/a goes before
    // the https label, and -1 comes last.
    auto sorted = sorted_repo_views(repos, counter);
    std::vector<std::string> order;
    for (const auto& v : sorted) order.push_back(v.label);
    EXPECT_EQ(order, (std::vector<std::string>{"o/r", "b/a", "https://gitlab.com/x/r", "https://github.com//z"}));

    std::vector<SkillRepo> list{entry("b", "b", "b", 150, true), entry("m", "m", "m", 200, true),
                                entry("a", "a", "a", 150, true), entry("c", "c", "c", 5, true),
                                entry("d", "d", "d", -1, true)};
    // The same order for plain records: 200 gives m, the two at 150 give a before b, then 5 gives
    // c and -1 gives d.
    sort_repos(list);
    EXPECT_EQ(ids_of(list), (std::vector<std::string>{"m", "a", "b", "c", "d"}));
    // With no repositories there is nothing to count, so a null counter is accepted.
    EXPECT_EQ(repo_views({}, nullptr).size(), 0u);
}

TEST_F(RepoListTest, SkillsFoldersWithoutDuplicates) {
    stdfs::create_directories(home() / "a" / "b");
    std::vector<SkillsFolderEntry> list;
    add_skills_folder(list, {home() / "a/b", "first"});
    // The same folder written with a doubled and a trailing slash. The entry added first is kept,
    // so its tag survives.
    add_skills_folder(list, {stdfs::path(home().string() + "/a//b/"), "second"});
    // A folder that does not exist is dropped without an error, which leaves two entries out of
    // four.
    add_skills_folder(list, {home() / "missing", "third"});
    add_skills_folder(list, {home() / "a", "fourth"});
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].tag, "first");
    EXPECT_EQ(list[1].tag, "fourth");

    // The overload for plain paths follows the same rules. Two spellings of one folder count once
    // and a regular file is not taken, so one entry remains.
    std::vector<stdfs::path> plain;
    add_skills_folder(plain, home() / "a//b/");
    add_skills_folder(plain, home() / "a" / "b");
    write_file(home() / "file", "x");
    add_skills_folder(plain, home() / "file");
    EXPECT_EQ(plain.size(), 1u);
}

}  // namespace
}  // namespace vorn::store
