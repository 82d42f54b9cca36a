#pragma once
// Skill folders in repository content and the catalogue of the enabled repositories' checkouts.
//
// Repository content is hostile: links are never followed while scanning it. A link to a
// folder is not entered, and a SKILL.md that is a link counts as absent.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/lists/order.hpp"
#include "core/result.hpp"
#include "store/paths.hpp"
#include "store/records.hpp"
#include "store/repo_views.hpp"

namespace vorn::store {

// The folder holds a regular file SKILL.md (not a link).
bool holds_skill_md(const std::filesystem::path& folder);

// The skill folders at and below `folder`: the folder itself when it holds SKILL.md (nothing
// below it is searched); else, while `depth` is below 5, its sub-folders in listing order,
// skipping names that begin with "." and links; listing stops once more than 60 were found.
// Never fails: what cannot be read contributes nothing.
std::vector<std::filesystem::path> find_skill_dirs(const std::filesystem::path& folder, int depth = 0);

// "{repo id}__{path}" with "/" and "\" as "--" and spaces as "-".
std::string make_skill_id(std::string_view repo_id, std::string_view relative_path);

// Repository id -> weight over the whole list (a repeated id: the later weight).
core::lists::RepositoryWeights repository_weights(const std::vector<SkillRepo>& repos);
// Stable sort by the catalogue order (repository weight, label, name).
void sort_catalog(std::vector<CatalogSkill>& entries, const core::lists::RepositoryWeights& weights);

// Every skill of the enabled repositories' checkouts, in catalogue order. Fails only when the
// repository list, staged.json or mounted.json cannot be read.
core::Result<std::vector<CatalogSkill>> list_catalog(const StorePaths& paths);

// The number of catalogue entries of a repository (0 when the catalogue cannot be built).
std::uint64_t count_repo_skills(const StorePaths& paths, std::string_view repo_id);
// A counter for `repo_views` that builds the catalogue once.
SkillCounter catalog_skill_counter(const StorePaths& paths);
// The views of the list with their catalogue counts, sorted for display.
std::vector<RepoView> sorted_repo_views(const std::vector<SkillRepo>& repos, const StorePaths& paths);

}  // namespace vorn::store
