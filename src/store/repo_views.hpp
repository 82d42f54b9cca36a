#pragma once
// The repositories as the pages show them: a display label, a usable clone address and the
// number of catalogue entries each repository offers.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "store/records.hpp"

namespace vorn::store {

// The number of catalogue entries of a repository id. The caller builds the catalogue once
// per call and answers from it (0 when it cannot be built).
using SkillCounter = std::function<std::uint64_t(const std::string& repo_id)>;

// One view per record, in the records' order.
std::vector<RepoView> repo_views(const std::vector<SkillRepo>& repos, const SkillCounter& count);
// The same, sorted for display: weight descending, then label ascending (stable).
std::vector<RepoView> sorted_repo_views(const std::vector<SkillRepo>& repos, const SkillCounter& count);

}  // namespace vorn::store
