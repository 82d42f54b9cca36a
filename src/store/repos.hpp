#pragma once
// The skill repository list (repos.toml): its built-in entries, the repairs every load makes,
// and the operations that add, change and remove entries. Every read-modify-write holds the
// store lock.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "store/paths.hpp"
#include "store/records.hpp"

namespace vorn::store {

inline constexpr std::string_view main_repo_id = "brelwick-loam-skills";
inline constexpr std::string_view anthropics_repo_id = "anthropics-skills";

// A new entry: id "{lower owner}-{lower repo}", the branch trimmed, enabled, never synced.
SkillRepo repo_from_parsed(const ParsedRepoUrl& parsed, std::string_view branch, std::int32_t weight);
// The entry of a GitHub repository (owner and name trimmed), weight 0.
SkillRepo github_repo(std::string_view owner, std::string_view repo, std::string_view branch);

// "https://github.com/{owner}/{repo}".
std::string github_address(std::string_view owner, std::string_view repo);
// "owner/repo" when both are set, else the trimmed clone address, else the GitHub address.
std::string repo_label(const SkillRepo& repo);
// The trimmed clone address (or the GitHub address when it is empty), lower-cased, contains
// "github.com".
bool is_github_repo(const SkillRepo& repo);
// The main built-in (by id or its Gitee address) or `anthropics-skills`.
bool is_preferred_repo(const SkillRepo& repo);

// The five built-ins in their order.
std::vector<SkillRepo> default_repos();

// Sorts by `repository_order` (weight descending, then label), stable.
void sort_repos(std::vector<SkillRepo>& repos);

// The list. A missing file: the built-ins, saved. Errors: "无法读取 {path}", "仓库配置格式错误"
// (the reader's error as cause). The built-ins are repaired; only a repair sorts and saves.
core::Result<std::vector<SkillRepo>> load_repos(const StorePaths& paths);
// Errors: the folders' system error, "无法写入 {path}".
core::Status save_repos(const StorePaths& paths, const std::vector<SkillRepo>& repos);

// Adds the parsed address. Errors: "branch 不能为空", the parser's, "非法仓库 ID：…",
// "仓库已存在：{label}".
core::Result<std::vector<SkillRepo>> add_repo(const StorePaths& paths, std::string_view address,
                                              std::string_view branch, std::int32_t weight);
// Changes the entry with exactly this id; a blank branch changes nothing. "未找到仓库：{id}".
core::Result<std::vector<SkillRepo>> update_repo(const StorePaths& paths, std::string_view id,
                                                 std::optional<std::string> branch, std::optional<std::int32_t> weight,
                                                 std::optional<bool> enabled);
// Checks the id ("非法仓库 ID：…") before anything is read, drops every entry with it, saves,
// then deletes the repository's folder of the cache.
core::Result<std::vector<SkillRepo>> remove_repo(const StorePaths& paths, std::string_view id);

// Deletes `cache/<id>` (checked id, only below the canonical cache; a link there is unlinked).
core::Status remove_repo_cache(const StorePaths& paths, std::string_view id);

}  // namespace vorn::store
