/*
 * Builds git command lines, runs them as child processes and turns their outcome into messages for
 * the user. Two kinds of failure stay apart: an error result means a check refused a value or git
 * did not start, while a GitRun that is not ok() means git ran and failed or was stopped at its
 * limit. sync_repo checks its values, takes a lock for the repository id, and then updates the
 * cached copy through bring_up_to_date. test_repo and test_github_proxy only ask the remote for
 * its branches and leave the cache alone.
 */
#include "store/git.hpp"

#include <cstdlib>

#include "core/fs/files.hpp"
#include "core/process/hidden.hpp"
#include "core/text/text.hpp"
#include "core/text/utf8.hpp"
#include "routing/stores/folder_copy.hpp"
#include "store/constants.hpp"
#include "store/git_checks.hpp"
#include "store/repo_url.hpp"
#include "store/repos.hpp"
#include "store/store_files.hpp"
#include "store/store_lock.hpp"

namespace vorn::store {

namespace text = core::text;
using std::chrono::seconds;

namespace {

// "-c credential.helper=" turns every configured credential helper off for one run.
const std::vector<std::string> no_credentials = {"-c", "credential.helper="};

std::vector<std::string> concat(std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

const core::time::Clock& clock_of(const GitOptions& o) { return o.clock ? *o.clock : core::time::system_clock(); }

// Costs one extra git process per call, and in return a missing git gives one clear message
// instead of a failed start later on.
core::Status require_git(const GitOptions& options) {
    if (!git_available(options)) return core::fail(std::string(git_missing_message));
    return core::ok();
}

core::Error cannot_run(std::string_view what, core::Error why) { return why.wrap("无法执行 git " + std::string(what)); }

// The result of the run that brought the copy up to date.
core::Result<GitRun> bring_up_to_date(const StorePaths& paths, const SkillRepo& repo, const std::string& address,
                                      const GitOptions& options) {
    if (auto made = core::fs::create_folders(paths.cache_dir); !made) return core::fail(std::move(made.error()));
    // The path goes to git as an argument, so it is made absolute and does not depend on a working
    // folder.
    const auto folder = std::filesystem::absolute(paths.cache_dir) / repo.id;
    // Only a .git that is a folder counts as a copy to update. A .git file, a missing one or one
    // that cannot be examined leads to removal and a new clone.
    auto git_kind = core::fs::kind_of(folder / ".git");
    if (git_kind && *git_kind == core::fs::Kind::Folder) {
        // The argument order becomes -C FOLDER -c credential.helper= fetch and so on: git accepts
        // both options only in front of the subcommand.
        auto fetched = run_git(concat({"-C", folder.string()}, concat(no_credentials, {"fetch", "--depth", "1", "--",
                                                                                     "origin", repo.branch})),
                               options.limits.fetch);
        if (!fetched) return core::fail(cannot_run("fetch", std::move(fetched.error())));
        // A fetch that ran but failed is not reported; control falls through to the removal and
        // the clone below. With the default limits one sync can therefore spend 300 seconds on the
        // fetch and another 300 on the clone.
        if (fetched->ok()) {
            // FETCH_HEAD is the tip the fetch just brought. A hard reset overwrites changes to
            // tracked files, and the closing "--" keeps git from reading the name as a path. A
            // reset that ran and failed is returned as the outcome, without a new clone.
            auto reset = run_git({"-C", folder.string(), "reset", "--hard", "FETCH_HEAD", "--"}, options.limits.reset);
            if (!reset) return core::fail(cannot_run("reset", std::move(reset.error())));
            return reset;
        }
    }
    // git refuses to clone into a folder that has content, so a failed removal ends the sync here.
    if (auto removed = remove_repo_cache(paths, repo.id); !removed) return core::fail(std::move(removed.error()));
    return git_clone(address, repo.branch, folder, options);
}

}  // namespace

std::string GitRun::detail() const {
    // The time limit is tested first, because whatever a stopped run had printed does not explain
    // the stop. A limit of 60 gives "git 运行超过 60 秒，已停止".
    if (timed_out) return "git 运行超过 " + std::to_string(limit.count()) + " 秒，已停止";
    auto e = text::trim(err);
    if (!e.empty()) return std::string(e);
    return std::string(text::trim(out));
}

std::string GitRun::detail_suffix() const {
    auto d = detail();
    return d.empty() ? std::string() : " — " + d;
}

std::vector<std::pair<std::string, std::optional<std::string>>> git_environment() {
    auto env = core::process::git_command().options.env;
    // getenv gives null only for an unset variable, so one that is set to an empty value is also
    // left as it is.
    if (!std::getenv("GIT_ALLOW_PROTOCOL")) env.emplace_back("GIT_ALLOW_PROTOCOL", "https:http");
    return env;
}

// A non-zero exit and a timeout both come back as a GitRun, so callers must test ok() as well as
// the result itself.
core::Result<GitRun> run_git(const std::vector<std::string>& args, seconds limit) {
    auto command = core::process::git_command();
    command.options.env = git_environment();
    command.options.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(limit);
    for (const auto& a : args) command.arg(a);
    auto ran = command.run();
    if (!ran) return core::fail(std::move(ran.error()));
    GitRun run;
    run.exit_code = ran->exit_code;
    run.timed_out = ran->timed_out;
    run.limit = limit;
    run.out = text::decode_lossy(ran->out.bytes());
    run.err = text::decode_lossy(ran->err.bytes());
    return run;
}

bool git_available(const GitOptions& options) {
    auto ran = run_git({"--version"}, options.limits.version);
    return ran && ran->ok();
}

// Example: prefix "P//" and address "/A" give "P/A". Slashes are cut from both sides of the joint,
// so exactly one remains there.
std::string apply_github_proxy(std::string_view prefix, std::string_view address) {
    auto p = text::trim(prefix);
    auto a = text::trim(address);
    if (p.empty()) return std::string(a);
    while (!p.empty() && p.back() == '/') p.remove_suffix(1);
    if (p.empty()) return std::string(a);
    // Keeps the prefix from being put on twice. The test runs after the prefix lost its closing
    // slashes, so "P/" still matches the address "P/A".
    if (a.starts_with(p)) return std::string(a);
    while (!a.empty() && a.front() == '/') a.remove_prefix(1);
    return std::string(p) + "/" + std::string(a);
}

std::string clone_url_for(const SkillRepo& repo, std::string_view prefix) {
    auto url = text::trim(repo.clone_url);
    std::string address = url.empty() ? github_address(repo.owner, repo.repo) : std::string(url);
    return is_github_repo(repo) ? apply_github_proxy(prefix, address) : address;
}

core::Result<GitRun> git_clone(std::string_view address, std::string_view branch, const std::filesystem::path& folder,
                               const GitOptions& options) {
    // Checked here even though sync_repo has done so, because shallow_clone comes here directly.
    // The branch stands before the "--" in the command, so check_branch alone keeps it from being
    // read as an option.
    if (auto checked = check_clone_address(address); !checked) return core::fail(std::move(checked.error()));
    if (auto checked = check_branch(branch); !checked) return core::fail(std::move(checked.error()));
    auto ran = run_git(concat(no_credentials, {"clone", "--depth", "1", "--single-branch", "--branch",
                                               std::string(branch), "--", std::string(address), folder.string()}),
                       options.limits.clone);
    if (!ran) return core::fail(cannot_run("clone", std::move(ran.error())));
    return ran;
}

core::Status sync_repo(const StorePaths& paths, SkillRepo& repo, const GitOptions& options) {
    // The id comes first because it becomes a folder name in the cache and part of the lock's
    // name.
    if (auto checked = check_repo_id(repo.id); !checked) return checked;
    if (auto checked = check_branch(repo.branch); !checked) return checked;
    auto settings = load_store_settings(paths);
    if (!settings) return core::fail(std::move(settings.error()));
    if (auto checked = check_proxy_prefix(settings->github_proxy_prefix); !checked) return checked;
    const std::string address = clone_url_for(repo, settings->github_proxy_prefix);
    // The finished address is checked too, since it may come from the clone_url stored in the
    // record, which the prefix check does not see.
    if (auto checked = check_clone_address(address); !checked) return checked;
    if (auto ready = require_git(options); !ready) return ready;

    // Held until the function returns, so fetch, reset, removal and clone of one id form a single
    // step. Other ids use other lock names and can run at the same time.
    auto lock = acquire_named_lock(paths, "repo-" + repo.id);
    if (!lock) return core::fail(std::move(lock.error()));
    auto ran = bring_up_to_date(paths, repo, address, options);
    if (!ran) return core::fail(std::move(ran.error()));
    if (!ran->ok())
        return core::fail("git 同步失败：" + repo_label(repo) + " (" + repo.branch + ")" + ran->detail_suffix());
    // Reached only after a successful run. This changes the caller's object alone; storing the
    // record is left to the caller.
    repo.last_error.reset();
    repo.last_refresh_at = unix_seconds_string(clock_of(options));
    return core::ok();
}

core::Result<std::string> test_repo(std::string_view address, std::string_view branch, const GitOptions& options) {
    auto parsed = parse_repo_url(address);
    if (!parsed) return core::fail(std::move(parsed.error()));
    std::string b(text::trim(branch));
    if (b.empty()) return core::fail("branch 不能为空");
    if (auto checked = check_branch(b); !checked) return core::fail(std::move(checked.error()));
    if (auto checked = check_clone_address(parsed->clone_url); !checked) return core::fail(std::move(checked.error()));
    if (auto ready = require_git(options); !ready) return core::fail(std::move(ready.error()));
    auto ran = run_git(concat(no_credentials, {"ls-remote", "--heads", "--", parsed->clone_url, b}),
                       options.limits.ls_remote);
    if (!ran) return core::fail(cannot_run("ls-remote", std::move(ran.error())));
    if (!ran->ok()) return core::fail("无法访问 " + parsed->label + " (" + b + ")" + ran->detail_suffix());
    // ls-remote exits with 0 and prints nothing when no branch matches, so a missing branch shows
    // only in the blank output.
    if (text::trim(ran->out).empty()) return core::fail("仓库可访问，但未找到分支 " + b + "（请确认分支名）");
    return "解析成功：" + parsed->host + " · " + parsed->label + " · 分支 " + b + " 可访问";
}

core::Result<std::string> test_github_proxy(std::string_view prefix, const GitOptions& options) {
    if (auto checked = check_proxy_prefix(prefix); !checked) return core::fail(std::move(checked.error()));
    // A blank prefix passes the check above and leaves the address as it is, so the test then runs
    // against GitHub directly.
    const std::string address = apply_github_proxy(prefix, proxy_test_repo_address);
    if (auto checked = check_clone_address(address); !checked) return core::fail(std::move(checked.error()));
    if (auto ready = require_git(options); !ready) return core::fail(std::move(ready.error()));
    auto ran = run_git({"ls-remote", "--heads", "--", address}, options.limits.ls_remote);
    if (!ran) return core::fail(cannot_run("ls-remote", std::move(ran.error())));
    if (!ran->ok()) return core::fail("无法访问测试仓库" + address + ran->detail_suffix());
    return "连接成功（" + address + "）";
}

}  // namespace vorn::store
