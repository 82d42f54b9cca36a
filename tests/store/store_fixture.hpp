#pragma once
// The store as a user meets it, on disk: a temp HOME and configuration folder and real bare
// git repositories under the temp folder, reached through the real `git` (GitUpstreams).

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/time/clock.hpp"
#include "store/git.hpp"
#include "store/paths.hpp"
#include "support/git_upstreams.hpp"
#include "support/temp_home.hpp"

namespace vorn::test {

class StoreTest : public TempHomeTest {
protected:
    void SetUp() override;

    store::StorePaths paths() const { return store::store_paths(config_dir()); }

    // The bare repository that https://<domain>/<owner>/<repo> reaches.
    std::filesystem::path upstream_path(const std::string& domain, const std::string& owner,
                                        const std::string& repo) const {
        return git_->upstream_path(domain, owner, repo);
    }
    // Creates that bare repository with one commit on `branch` holding `files`; returns the work
    // tree for later commits.
    std::filesystem::path make_upstream(const std::string& domain, const std::string& owner, const std::string& repo,
                                        const std::map<std::string, std::string>& files,
                                        const std::string& branch = "main") {
        return git_->make_upstream(domain, owner, repo, files, branch);
    }
    // Commits `files` in the work tree and pushes `branch`.
    void commit_and_push(const std::filesystem::path& work, const std::map<std::string, std::string>& files,
                         const std::string& branch = "main") {
        git_->commit_and_push(work, files, branch);
    }

    // Rewrites the temp HOME's .gitconfig: every store domain to its folder of upstreams,
    // except those given in `overrides` (domain -> base address), plus `extra` address maps
    // (address prefix -> base address).
    void write_gitconfig(const std::map<std::string, std::string>& overrides = {},
                         const std::map<std::string, std::string>& extra = {}) {
        git_->write_gitconfig(overrides, extra);
    }

    // Puts a recording `git` first in PATH: it appends each call (argv and the prompt and
    // protocol variables) to a log, then runs the real git, or exits 1 when `failing`.
    void install_recording_git(bool failing = false);
    // The calls the recording git saw: each one its argv after "git".
    std::vector<std::vector<std::string>> git_calls() const;
    // The environment lines the recording git saw ("PROMPT ASKPASS GCM PROTOCOL").
    std::vector<std::string> git_envs() const;

    // Options with a manual clock.
    store::GitOptions git_options() const {
        store::GitOptions o;
        o.clock = &clock_;
        return o;
    }

    // Declared before `env_`: a variable a test changes is put back before the upstreams'.
    std::optional<GitUpstreams> git_;
    ScopedEnv env_;
    std::filesystem::path real_git_;
    core::time::ManualClock clock_{core::time::from_ms(1'700'000'000'000)};
};

// Processes whose command line holds `needle`.
std::vector<int> processes_mentioning(const std::string& needle);

}  // namespace vorn::test
