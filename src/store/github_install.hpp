#pragma once
// Installing every skill of a pasted git address at once, without adding the repository to the
// list: a shallow clone into a temporary folder of the cache, the skill folders found in it
// staged under generated ids, the temporary clone removed on every outcome.
//
// Installs of one address share their temporary folder and wait for each other (lock file
// "import-<key>"); the staging and its rollback hold the store lock; the clone does not.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "store/git.hpp"
#include "store/paths.hpp"
#include "store/records.hpp"

namespace vorn::store {

inline constexpr std::string_view github_install_log_target = "vorn_lib::store::github_install";

// At most this many skill folders are installed at once.
inline constexpr std::size_t max_skills_per_install = 60;

// Every character that is not an ASCII letter, digit or "_" as "-".
std::string slug_chars(std::string_view text);

// "git__{slug owner}-{slug repo}__{path key}": the path split at "/" and "\", pieces trimmed,
// empty and dot-only pieces dropped, joined with "--" and slugged; "root" when none is left.
std::string git_skill_id(const ParsedRepoUrl& parsed, std::string_view relative_path);

// Clones `parsed` (its GitHub address behind the proxy prefix of the settings) with depth 1
// into `folder`, trying the given branch, else "main" then "master"; answers the branch that
// cloned. Errors: "无法执行 git clone", "克隆失败（已尝试 {branches}）：{detail}", the checks'.
core::Result<std::string> shallow_clone(const StorePaths& paths, const ParsedRepoUrl& parsed,
                                        std::optional<std::string_view> branch, const std::filesystem::path& folder,
                                        const GitOptions& options = {});

// The whole install. Errors: the parser's, "仅支持 GitHub / Gitee / GitLab / Bitbucket / GitCode
// 地址，当前为 {host}", "仓库地址含非法字符：{label}", "未检测到 git，请先安装 git", the clone's,
// "仓库里没有找到 SKILL.md：…", "仓库含 {n} 个技能，超过单次上限 60，…", "安装失败，已回滚到安装前状态"
// (the staging error as its cause; staged.json and the staged folders as before).
core::Result<GitInstallResult> install_from_git_url(const StorePaths& paths, std::string_view address,
                                                    std::optional<std::string_view> branch,
                                                    const GitOptions& options = {});

}  // namespace vorn::store
