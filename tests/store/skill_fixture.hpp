#pragma once
// Store tests around skills: repositories on disk synced into the cache by `sync_repo`, and
// the client folders of the temp HOME.

#include <map>
#include <string>

#include "store/records.hpp"
#include "store/skill_options.hpp"
#include "store/store_fixture.hpp"

namespace vorn::test {

// A SKILL.md with this name in its front matter.
std::string skill_md(const std::string& name, const std::string& description = "");

// The files below a folder, path -> bytes ("->target" for a link), links not followed.
std::map<std::string, std::string> tree_of(const std::filesystem::path& folder);

class SkillStoreTest : public StoreTest {
protected:
    // Adds the repository gitee.com/<owner>/<repo> with `files` (and `links`: path -> target)
    // to the list under `id`, syncs it and returns its record.
    store::SkillRepo add_synced_repo(const std::string& id, const std::string& owner, const std::string& repo,
                                     const std::map<std::string, std::string>& files, std::int32_t weight = 0,
                                     const std::map<std::string, std::filesystem::path>& links = {});

    store::SkillOptions options() const {
        store::SkillOptions o;
        o.clock = &clock_;
        return o;
    }
    std::filesystem::path claude_skills() const { return home() / ".claude" / "skills"; }
    std::filesystem::path codex_skills() const { return home() / ".agents" / "skills"; }
};

}  // namespace vorn::test
