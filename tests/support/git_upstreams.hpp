#pragma once
// Real git repositories on disk for the skills store: bare upstreams under
// "<home>/upstreams/<domain>/<owner>/<repo>" and a `.gitconfig` in the home folder that maps
// every hosting domain of the store to them, so every address reaches them through the real
// `git`. GIT_CONFIG_NOSYSTEM=1 and GIT_ALLOW_PROTOCOL=file keep git off the network: an
// address that escaped the mapping fails at once.

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vorn::test {

// Sets environment variables for its lifetime and restores them after.
class ScopedEnv {
public:
    ScopedEnv() = default;
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;
    ~ScopedEnv();
    void set(const std::string& name, const std::optional<std::string>& value);

private:
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// The text of a file ("<missing>" when there is none).
std::string file_text(const std::filesystem::path& p);
void write_file(const std::filesystem::path& p, const std::string& bytes);

// Runs a program and fails the test when it does not exit with 0; returns standard output.
std::string must_run(const std::vector<std::string>& argv, const std::optional<std::filesystem::path>& cwd = {});

class GitUpstreams {
public:
    // Finds git (a test failure when there is none), sets the variables above for its
    // lifetime and writes the home folder's `.gitconfig`.
    explicit GitUpstreams(std::filesystem::path home);
    GitUpstreams(const GitUpstreams&) = delete;
    GitUpstreams& operator=(const GitUpstreams&) = delete;

    const std::filesystem::path& git() const { return git_; }

    // The bare repository that https://<domain>/<owner>/<repo> reaches.
    std::filesystem::path upstream_path(const std::string& domain, const std::string& owner,
                                        const std::string& repo) const;
    // Creates that bare repository with one commit on `branch` holding `files`; returns the work
    // tree for later commits.
    std::filesystem::path make_upstream(const std::string& domain, const std::string& owner, const std::string& repo,
                                        const std::map<std::string, std::string>& files,
                                        const std::string& branch = "main");
    // Commits `files` in the work tree and pushes `branch`.
    void commit_and_push(const std::filesystem::path& work, const std::map<std::string, std::string>& files,
                         const std::string& branch = "main");
    // Rewrites the `.gitconfig`: every store domain to its folder of upstreams, except those
    // given in `overrides` (domain -> base address), plus `extra` address maps (address prefix
    // -> base address).
    void write_gitconfig(const std::map<std::string, std::string>& overrides = {},
                         const std::map<std::string, std::string>& extra = {});

private:
    std::filesystem::path home_;
    std::filesystem::path git_;
    ScopedEnv env_;
};

}  // namespace vorn::test
