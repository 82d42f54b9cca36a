#pragma once
// A private temporary folder set as HOME, with VORN_CONFIG_DIR pointing at "<it>/.vorn", so no
// test touches the real home folder. The variables that point clients elsewhere (CODEX_HOME,
// DSH_HOME, WORKBUDDY_CONFIG_DIR, VORN_CODEX_MODEL_ALIAS, ANTHROPIC_*, OPENAI_*, CODEX_API_KEY,
// CLAUDE_CODE_API_KEY) are cleared. Everything is restored and the folder removed after.

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vorn::test {

class TempHome {
public:
    TempHome();
    ~TempHome();
    TempHome(const TempHome&) = delete;
    TempHome& operator=(const TempHome&) = delete;

    // The temporary folder (also HOME).
    const std::filesystem::path& path() const { return root_; }
    // "<path>/.vorn", the value of VORN_CONFIG_DIR; not created.
    std::filesystem::path config_dir() const { return root_ / ".vorn"; }

private:
    std::filesystem::path root_;
    std::optional<std::string> old_home_;
    std::optional<std::string> old_config_;
    std::vector<std::pair<std::string, std::string>> cleared_;
};

// GoogleTest fixture: each test gets its own TempHome.
class TempHomeTest : public ::testing::Test {
protected:
    const std::filesystem::path& home() const { return home_.path(); }
    std::filesystem::path config_dir() const { return home_.config_dir(); }

private:
    TempHome home_;
};

}  // namespace vorn::test
