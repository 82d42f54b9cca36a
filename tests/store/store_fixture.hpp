#pragma once
// The store as a user meets it, on disk: a temp HOME and configuration folder, real bare git
// repositories under the temp folder, and a `.gitconfig` in the temp HOME that maps every
// hosting domain of the store to them, so every address reaches them through the real `git`.
// GIT_CONFIG_NOSYSTEM=1 and GIT_ALLOW_PROTOCOL=file keep git off the network: an address that
// escaped the mapping fails at once.

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/time/clock.hpp"
#include "store/git.hpp"
#include "store/paths.hpp"
#include "support/temp_home.hpp"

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

class StoreTest : public TempHomeTest {
protected:
    void SetUp() override;

    store::StorePaths paths() const { return store::store_paths(config_dir()); }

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

    // Rewrites the temp HOME's .gitconfig: every store domain to its folder of upstreams,
    // except those given in `overrides` (domain -> base address), plus `extra` address maps
    // (address prefix -> base address).
    void write_gitconfig(const std::map<std::string, std::string>& overrides = {},
                         const std::map<std::string, std::string>& extra = {});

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

    ScopedEnv env_;
    std::filesystem::path real_git_;
    core::time::ManualClock clock_{core::time::from_ms(1'700'000'000'000)};
};

// Processes whose command line holds `needle`.
std::vector<int> processes_mentioning(const std::string& needle);

}  // namespace vorn::test
