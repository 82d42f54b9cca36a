#include "store/refresh.hpp"

#include <algorithm>
#include <optional>
#include <string>

#include "core/fs/files.hpp"
#include "store/git_checks.hpp"
#include "store/repos.hpp"
#include "store/store_lock.hpp"

namespace vorn::store {

namespace {

// What a sync left in one entry.
struct Outcome {
    std::string id;
    std::optional<std::string> last_refresh_at;
    std::optional<std::string> last_error;
};

Outcome outcome_of(const SkillRepo& r) { return {r.id, r.last_refresh_at, r.last_error}; }

// Syncs a copy of the entry; a failure is recorded in it. Returns the failure, if any.
std::optional<core::Error> sync_recording(const StorePaths& paths, SkillRepo& repo, const GitOptions& options) {
    auto synced = sync_repo(paths, repo, options);
    if (synced) return std::nullopt;
    repo.last_error = synced.error().message;
    return std::move(synced.error());
}

// Re-reads the list under the lock, writes the outcomes back by id, sorts when asked, saves.
core::Result<std::vector<SkillRepo>> write_back(const StorePaths& paths, const std::vector<Outcome>& outcomes,
                                                bool sort) {
    auto lock = StoreLock::acquire(paths);
    if (!lock) return core::fail(std::move(lock.error()));
    auto repos = load_repos(paths);
    if (!repos) return repos;
    for (const auto& o : outcomes) {
        auto it = std::find_if(repos->begin(), repos->end(), [&](const SkillRepo& r) { return r.id == o.id; });
        if (it == repos->end()) continue;
        it->last_refresh_at = o.last_refresh_at;
        it->last_error = o.last_error;
    }
    if (sort) sort_repos(*repos);
    if (auto saved = save_repos(paths, *repos); !saved) return core::fail(std::move(saved.error()));
    return repos;
}

bool has_copy(const StorePaths& paths, const SkillRepo& repo) { return has_repo_copy(paths, repo); }

}  // namespace

bool has_repo_copy(const StorePaths& paths, const SkillRepo& repo) {
    if (!check_repo_id(repo.id)) return false;
    auto kind = core::fs::kind_of(paths.cache_dir / repo.id / ".git");
    return kind && *kind == core::fs::Kind::Folder;
}

core::Result<SkillRepo> refresh_repo(const StorePaths& paths, std::string_view id, const GitOptions& options) {
    auto repos = load_repos(paths);
    if (!repos) return core::fail(std::move(repos.error()));
    auto it = std::find_if(repos->begin(), repos->end(), [&](const SkillRepo& r) { return r.id == id; });
    if (it == repos->end()) return core::fail("未找到仓库：" + std::string(id));
    SkillRepo repo = *it;
    auto failure = sync_recording(paths, repo, options);
    auto saved = write_back(paths, {outcome_of(repo)}, false);
    if (!saved) return core::fail(std::move(saved.error()));
    if (failure) return core::fail(std::move(*failure));
    auto now = std::find_if(saved->begin(), saved->end(), [&](const SkillRepo& r) { return r.id == repo.id; });
    return now == saved->end() ? repo : *now;
}

core::Result<std::vector<SkillRepo>> refresh_all_repos(const StorePaths& paths, const GitOptions& options) {
    auto repos = load_repos(paths);
    if (!repos) return repos;
    sort_repos(*repos);
    std::vector<Outcome> outcomes;
    for (auto& repo : *repos) {
        if (!repo.enabled) continue;
        sync_recording(paths, repo, options);
        outcomes.push_back(outcome_of(repo));
    }
    return write_back(paths, outcomes, true);
}

core::Result<EnsurePreferredResult> ensure_preferred_repos(const StorePaths& paths, const GitOptions& options) {
    if (auto made = ensure_store_folders(paths); !made) return core::fail(std::move(made.error()));
    auto repos = load_repos(paths);
    if (!repos) return core::fail(std::move(repos.error()));
    std::vector<std::string> ids;
    for (const auto& r : *repos)
        if (is_preferred_repo(r)) ids.push_back(r.id);
    if (ids.empty()) return EnsurePreferredResult{false, true, "未找到推荐技能仓库"};

    std::vector<std::string> lines;
    std::vector<Outcome> outcomes;
    bool fetched = false;
    for (const auto& id : ids) {
        auto it = std::find_if(repos->begin(), repos->end(), [&](const SkillRepo& r) { return r.id == id; });
        if (has_copy(paths, *it)) continue;
        if (sync_recording(paths, *it, options)) {
            lines.push_back(repo_label(*it) + (is_github_repo(*it) ? " 拉取失败（可配 GitHub 代理后重试）" : " 拉取失败"));
        } else {
            lines.push_back("已拉取 " + repo_label(*it));
            fetched = true;
        }
        outcomes.push_back(outcome_of(*it));
    }
    if (auto saved = write_back(paths, outcomes, false); !saved) return core::fail(std::move(saved.error()));

    std::string joined;
    for (const auto& line : lines) {
        if (!joined.empty()) joined += "；";
        joined += line;
    }
    if (fetched) return EnsurePreferredResult{true, false, joined};
    if (!lines.empty()) return EnsurePreferredResult{false, false, joined};
    return EnsurePreferredResult{false, true, "推荐技能库已就绪"};
}

}  // namespace vorn::store
