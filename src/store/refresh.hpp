#pragma once
// Refreshing repositories of the list: one by id, all enabled ones, and the preferred ones that
// have no copy yet (the start-up warm-up).
//
// The syncs run outside the store lock. Afterwards the list is read again under the lock and
// only the synced entries' `last_refresh_at` and `last_error` are written back, by id, so an
// entry added or removed meanwhile stays as it is now.

#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "store/git.hpp"
#include "store/paths.hpp"
#include "store/records.hpp"

namespace vorn::store {

// The repository has a checkout in the cache (its id is a valid folder name and
// `cache/<id>/.git` is a folder): the catalogue can read it.
bool has_repo_copy(const StorePaths& paths, const SkillRepo& repo);

// Syncs the entry with exactly this id ("未找到仓库：{id}", no git run) and records the outcome;
// a failed sync is returned after its message was saved as `last_error`.
core::Result<SkillRepo> refresh_repo(const StorePaths& paths, std::string_view id, const GitOptions& options = {});

// Syncs every enabled entry in list order (a failure is only recorded) and returns the saved
// list, sorted.
core::Result<std::vector<SkillRepo>> refresh_all_repos(const StorePaths& paths, const GitOptions& options = {});

// Syncs each preferred repository without a copy in the cache. Messages: "已拉取 {label}",
// "{label} 拉取失败（可配 GitHub 代理后重试）" (GitHub) or "{label} 拉取失败", joined by "；";
// "推荐技能库已就绪" when nothing had to be fetched; "未找到推荐技能仓库" when there is none.
core::Result<EnsurePreferredResult> ensure_preferred_repos(const StorePaths& paths, const GitOptions& options = {});

}  // namespace vorn::store
