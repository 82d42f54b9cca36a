/*
 * Turns stored repository records into display rows, filling in a clone address where the record
 * has none and asking the caller's counter for each skill count.
 */
#include "store/repo_views.hpp"

#include "core/lists/order.hpp"

#include "core/text/text.hpp"
#include "store/repos.hpp"

namespace vorn::store {

std::vector<RepoView> repo_views(const std::vector<SkillRepo>& repos, const SkillCounter& count) {
    std::vector<RepoView> views;
    views.reserve(repos.size());
    for (const auto& r : repos) {
        RepoView v;
        v.id = r.id;
        v.owner = r.owner;
        v.repo = r.repo;
        v.branch = r.branch;
        v.weight = r.weight;
        v.enabled = r.enabled;
        auto url = core::text::trim(r.clone_url);
        // A blank stored address is replaced by the GitHub one built from owner and repo, so the
        // view has an address to show.
        v.clone_url = url.empty() ? github_address(r.owner, r.repo) : std::string(url);
        v.label = repo_label(r);
        v.last_refresh_at = r.last_refresh_at;
        v.last_error = r.last_error;
        // Calling an empty std::function throws, so a missing counter gives 0 instead.
        v.skill_count = count ? count(r.id) : 0;
        views.push_back(std::move(v));
    }
    return views;
}

std::vector<RepoView> sorted_repo_views(const std::vector<SkillRepo>& repos, const SkillCounter& count) {
    auto views = repo_views(repos, count);
    // Sorts the finished views because the label is computed while building them.
    core::lists::stable_sort_by(views, [](const RepoView& a, const RepoView& b) {
        return core::lists::repository_order(a.weight, a.label, b.weight, b.label);
    });
    return views;
}

}  // namespace vorn::store
