// Helper runs: git's prompts switched off, and programs run with both outputs collected.

#include <gtest/gtest.h>

#include "core/process/hidden.hpp"

namespace proc = vorn::core::process;

namespace {

TEST(HiddenRuns, GitCommandCarriesNoPromptEnvironment) {
    auto git = proc::git_command();
    ASSERT_EQ(git.argv, std::vector<std::string>{"git"});
    using Env = std::vector<std::pair<std::string, std::optional<std::string>>>;
    // Compared as an ordered list, so nothing can be added unnoticed. With echo as the askpass
    // program git gets an answer at once instead of waiting for a person.
    EXPECT_EQ(git.options.env,
              (Env{{"GIT_TERMINAL_PROMPT", "0"}, {"GCM_INTERACTIVE", "never"}, {"GIT_ASKPASS", "echo"}}));
    EXPECT_TRUE(git.options.timeout.has_value());
    EXPECT_FALSE(git.options.stdin_bytes.has_value());
}

TEST(HiddenRuns, CaptureCollectsStatusAndBothStreams) {
    // read fails at the end of input, which leads to exit 3.
    auto r = proc::run_hidden_capture("sh", {"-c", "printf out; printf err >&2; read x || exit 3"});
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->exit_code, 3);  // standard input is /dev/null
    EXPECT_EQ(r->out.bytes(), "out");
    EXPECT_EQ(r->err.bytes(), "err");
    // Not starting at all is an error, unlike a non-zero exit.
    auto missing = proc::run_hidden_capture("/no/such/program-x", {});
    EXPECT_FALSE(missing.has_value());
}

}  // namespace
