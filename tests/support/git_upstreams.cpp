/*
 * Lets store tests use hosting addresses while real git works on folders under one home directory.
 * The constructor sets the process environment and writes the `.gitconfig`; make_upstream then
 * creates a bare repository with a work tree and leaves the first commit to commit_and_push. Every
 * git command goes through must_run, which records a test failure but lets the caller carry on.
 * The environment changes hold for the whole process until the ScopedEnv member restores them.
 */
#include "support/git_upstreams.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <sstream>

#include "core/process/run.hpp"
#include "store/constants.hpp"

namespace vorn::test {

namespace stdfs = std::filesystem;

// Undoing in reverse order matters when a name was set twice: with "a" at first, then set to "b"
// and "c", the saved values are "a" and "b", and going backwards ends on "a".
ScopedEnv::~ScopedEnv() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
        if (it->second) ::setenv(it->first.c_str(), it->second->c_str(), 1);
        else ::unsetenv(it->first.c_str());
    }
}

void ScopedEnv::set(const std::string& name, const std::optional<std::string>& value) {
    // The old value is copied into saved_ before setenv runs, since changing the variable can
    // invalidate the pointer from getenv.
    const char* old = ::getenv(name.c_str());
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    if (value) ::setenv(name.c_str(), value->c_str(), 1);
    else ::unsetenv(name.c_str());
}

std::string file_text(const stdfs::path& p) {
    std::ifstream in(p, std::ios::binary);
    if (!in) return "<missing>";
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void write_file(const stdfs::path& p, const std::string& bytes) {
    stdfs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << bytes;
}

// ADD_FAILURE does not end the test: a program that could not be run yields an empty string, and
// one with a nonzero exit code still yields its output.
std::string must_run(const std::vector<std::string>& argv, const std::optional<stdfs::path>& cwd) {
    core::process::RunOptions o;
    o.cwd = cwd;
    o.timeout = std::chrono::seconds(60);
    auto r = core::process::run(argv, o);
    if (!r) {
        ADD_FAILURE() << argv[0] << ": " << r.error().chain();
        return {};
    }
    if (r->exit_code != 0) ADD_FAILURE() << argv[1] << " failed: " << r->err.bytes() << r->out.bytes();
    return r->out.bytes();
}

namespace {

// A domain left out of this list gets no default mapping in write_gitconfig, so git would refuse
// its https address under GIT_ALLOW_PROTOCOL=file.
const std::vector<std::string>& store_domains() {
    static const std::vector<std::string> d = {
        std::string(store::github_domain), std::string(store::github_www_domain), std::string(store::gitee_domain),
        std::string(store::atomgit_domain), std::string(store::gitlab_domain), std::string(store::bitbucket_domain),
        std::string(store::gitcode_domain)};
    return d;
}

}  // namespace

GitUpstreams::GitUpstreams(stdfs::path home) : home_(std::move(home)) {
    auto git = core::process::find_program("git");
    if (git) git_ = *git;
    else ADD_FAILURE() << "git is needed for the store tests";
    env_.set("GIT_CONFIG_NOSYSTEM", "1");
    env_.set("GIT_ALLOW_PROTOCOL", "file");
    // With this unset, git reads `.gitconfig` from HOME, which is not set here, so HOME must
    // already be the `home` folder.
    env_.set("GIT_CONFIG_GLOBAL", std::nullopt);
    env_.set("XDG_CONFIG_HOME", (home_ / ".config").string());
    // An inherited GIT_DIR or GIT_WORK_TREE would override the repository that git finds through
    // -C.
    env_.set("GIT_DIR", std::nullopt);
    env_.set("GIT_WORK_TREE", std::nullopt);
    write_gitconfig();
}

stdfs::path GitUpstreams::upstream_path(const std::string& domain, const std::string& owner,
                                        const std::string& repo) const {
    return home_ / "upstreams" / domain / owner / repo;
}

stdfs::path GitUpstreams::make_upstream(const std::string& domain, const std::string& owner, const std::string& repo,
                                        const std::map<std::string, std::string>& files, const std::string& branch) {
    auto bare = upstream_path(domain, owner, repo);
    stdfs::create_directories(bare);
    // -b points HEAD of the bare repository at `branch`, so a clone that names no branch checks it
    // out.
    must_run({git_.string(), "init", "-q", "--bare", "-b", branch, bare.string()});
    auto work = home_ / "work" / domain / owner / repo;
    stdfs::create_directories(work);
    must_run({git_.string(), "init", "-q", "-b", branch, work.string()});
    must_run({git_.string(), "-C", work.string(), "remote", "add", "origin", "file://" + bare.string()});
    commit_and_push(work, files, branch);
    return work;
}

// Files from earlier commits stay unless the test deletes them, which add -A stages as well. If
// nothing changed, git commit exits with 1 and the test fails.
void GitUpstreams::commit_and_push(const stdfs::path& work, const std::map<std::string, std::string>& files,
                                   const std::string& branch) {
    for (const auto& [name, bytes] : files) write_file(work / name, bytes);
    must_run({git_.string(), "-C", work.string(), "add", "-A"});
    must_run({git_.string(), "-C", work.string(), "commit", "-q", "-m", "update"});
    must_run({git_.string(), "-C", work.string(), "push", "-q", "origin", branch});
}

// The file is replaced as a whole, so overrides and extra maps from an earlier call are gone
// unless passed again.
void GitUpstreams::write_gitconfig(const std::map<std::string, std::string>& overrides,
                                   const std::map<std::string, std::string>& extra) {
    std::string text = "[user]\n\tname = Store Test\n\temail = store@test.invalid\n[init]\n\tdefaultBranch = main\n";
    for (const auto& domain : store_domains()) {
        auto it = overrides.find(domain);
        std::string base = it != overrides.end() ? it->second : "file://" + (home_ / "upstreams" / domain).string() + "/";
        text += "[url \"" + base + "\"]\n\tinsteadOf = https://" + domain + "/\n";
    }
    // Git picks the longest matching insteadOf, so a prefix here that goes deeper than a domain
    // wins over that domain's own entry.
    for (const auto& [prefix, base] : extra) text += "[url \"" + base + "\"]\n\tinsteadOf = " + prefix + "\n";
    write_file(home_ / ".gitconfig", text);
}

}  // namespace vorn::test
