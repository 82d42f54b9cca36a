/*
 * Prepares skill repositories for the store tests and turns folders into maps that can be
 * compared. A synced repository starts as a pushed upstream; its record is then saved in the
 * repository list, and the refresh looks it up there by id, so saving must come before refreshing.
 */
#include "store/skill_fixture.hpp"

#include "store/refresh.hpp"
#include "store/repos.hpp"

namespace vorn::test {

namespace stdfs = std::filesystem;

std::string skill_md(const std::string& name, const std::string& description) {
    std::string text = "---\nname: " + name + "\n";
    if (!description.empty()) text += "description: " + description + "\n";
    return text + "---\n# " + name + "\n\n## 步骤\n";
}

std::map<std::string, std::string> tree_of(const stdfs::path& folder) {
    std::map<std::string, std::string> out;
    std::error_code ec;
    // With the error code, a missing folder gives an empty map instead of an exception, and a
    // failed step ends the walk.
    for (auto it = stdfs::recursive_directory_iterator(folder, ec); !ec && it != stdfs::recursive_directory_iterator();
         it.increment(ec)) {
        const auto rel = it->path().lexically_relative(folder).generic_string();
        // The link test comes first because is_regular_file follows links and would record the
        // target's bytes.
        if (it->is_symlink()) out[rel] = "->" + stdfs::read_symlink(it->path()).string();
        else if (it->is_regular_file()) out[rel] = file_text(it->path());
    }
    return out;
}

store::SkillRepo SkillStoreTest::add_synced_repo(const std::string& id, const std::string& owner,
                                                 const std::string& repo,
                                                 const std::map<std::string, std::string>& files,
                                                 std::int32_t weight,
                                                 const std::map<std::string, stdfs::path>& links) {
    auto work = make_upstream("gitee.com", owner, repo, files);
    if (!links.empty()) {
        for (const auto& [at, target] : links) {
            stdfs::create_directories((work / at).parent_path());
            stdfs::create_symlink(target, work / at);
        }
        commit_and_push(work, {});
    }
    auto repos = store::load_repos(paths());
    EXPECT_TRUE(repos);
    store::SkillRepo r{id, owner, repo, "main", "https://gitee.com/" + owner + "/" + repo, weight, true, {}, {}};
    repos->push_back(r);
    EXPECT_TRUE(store::save_repos(paths(), *repos));
    auto synced = store::refresh_repo(paths(), id, git_options());
    EXPECT_TRUE(synced) << synced.error().chain();
    // After a failed refresh the test goes on with the record as it was saved.
    return synced ? *synced : r;
}

}  // namespace vorn::test
