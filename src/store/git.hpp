#pragma once
// Git runs of the store: how git is started (prompt-free, protocols limited, a time limit that
// kills the process group), the exact command lines with every user value checked first and
// placed after "--", the sync of a repository into the cache, and the two connectivity tests.
//
// Everything here blocks while git runs: call it on a worker, never on an I/O thread. No store
// lock is held across a run; syncs of one repository id wait for each other.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "core/time/clock.hpp"
#include "store/paths.hpp"
#include "store/records.hpp"

namespace vorn::store {

// Time limits of the git runs; at a limit the run's process group is killed.
struct GitLimits {
    std::chrono::seconds version{10};
    std::chrono::seconds ls_remote{60};
    std::chrono::seconds clone{300};
    std::chrono::seconds fetch{300};
    std::chrono::seconds reset{60};
};

struct GitOptions {
    GitLimits limits;
    const core::time::Clock* clock = nullptr;  // refresh times; the system clock when null
};

// The outcome of one git run that started.
struct GitRun {
    std::optional<int> exit_code;
    std::string out;  // decoded as UTF-8 (invalid sequences replaced)
    std::string err;
    bool timed_out = false;
    std::chrono::seconds limit{0};

    [[nodiscard]] bool ok() const { return !timed_out && exit_code == 0; }
    // Why it failed: "git 运行超过 {N} 秒，已停止" at the limit, else standard error trimmed, else
    // standard output trimmed.
    [[nodiscard]] std::string detail() const;
    // " — {detail}", or nothing when the detail is empty.
    [[nodiscard]] std::string detail_suffix() const;
};

inline constexpr std::string_view git_missing_message = "未检测到 git，请先安装 git";

// The environment of every git run: GIT_TERMINAL_PROMPT=0, GCM_INTERACTIVE=never,
// GIT_ASKPASS=echo, and GIT_ALLOW_PROTOCOL=https:http unless our environment sets it.
std::vector<std::pair<std::string, std::optional<std::string>>> git_environment();

// Runs `git args...` with the store's environment and the given limit (blocking). An error only
// when git cannot be started ("failed to start git" with the system's cause).
core::Result<GitRun> run_git(const std::vector<std::string>& args, std::chrono::seconds limit);

// `git --version` started and exited with 0.
bool git_available(const GitOptions& options = {});

// The prefix in front of a GitHub address: both trimmed; an empty prefix (or one of only "/")
// gives the address; an address that starts with the prefix stays; else "{prefix}/{address}"
// with the address's leading "/" removed.
std::string apply_github_proxy(std::string_view prefix, std::string_view address);
// The trimmed clone address (the GitHub address when empty), behind the prefix when the
// repository is on GitHub.
std::string clone_url_for(const SkillRepo& repo, std::string_view prefix);

// `git -c credential.helper= clone --depth 1 --single-branch --branch BRANCH -- ADDRESS FOLDER`.
// The address and the branch are checked first ("不支持的仓库地址：…", "分支名不合法：…"); git
// that cannot be started: "无法执行 git clone". A failed run is the outcome, not an error.
core::Result<GitRun> git_clone(std::string_view address, std::string_view branch,
                               const std::filesystem::path& folder, const GitOptions& options = {});

// Brings `cache/<id>` up to date (fetch and hard reset of a copy; a fresh clone when there is
// none or the fetch fails) and, on success, sets the record's `last_refresh_at` and clears its
// `last_error`. Checked before any run: the id, the branch, the proxy prefix of the settings
// and the address. A failed run: "git 同步失败：{label} ({branch}){suffix}" (record unchanged).
core::Status sync_repo(const StorePaths& paths, SkillRepo& repo, const GitOptions& options = {});

// Whether the parsed address answers for the branch (no proxy):
// "解析成功：{host} · {label} · 分支 {branch} 可访问", or "branch 不能为空",
// "无法访问 {label} ({branch}){suffix}", "仓库可访问，但未找到分支 {branch}（请确认分支名）".
core::Result<std::string> test_repo(std::string_view address, std::string_view branch,
                                    const GitOptions& options = {});

// Whether the fixed test repository answers through the prefix: "连接成功（{address}）", or
// "无法访问测试仓库{address}{suffix}".
core::Result<std::string> test_github_proxy(std::string_view prefix, const GitOptions& options = {});

}  // namespace vorn::store
