#pragma once
// Runs the built vorn-cli program in a temporary home (HOME and VORN_CONFIG_DIR point into it).

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/fs/files.hpp"
#include "core/process/run.hpp"
#include "routing/settings/config_file.hpp"
#include "support/temp_home.hpp"

namespace vorn::test {

struct CliRun {
    int status = -1;
    std::string out;
    std::string err;
};

inline std::filesystem::path cli_binary() {
    const char* dir = ::getenv("VORN_TEST_BINARY_DIR");
    return std::filesystem::path(dir && *dir ? dir : ".") / "vorn-cli";
}

using EnvChanges = std::vector<std::pair<std::string, std::optional<std::string>>>;

inline CliRun run_cli(const std::vector<std::string>& args, EnvChanges env = {},
                      std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
    std::vector<std::string> argv{cli_binary().string()};
    argv.insert(argv.end(), args.begin(), args.end());
    core::process::RunOptions options;
    // The free channel's routes stay on loopback whatever the caller's environment says.
    options.env.emplace_back("VORN_FREE_ROUTE_ORIGINS", "http://127.0.0.1:9");
    for (auto& change : env) options.env.push_back(std::move(change));
    options.timeout = timeout;
    auto ran = core::process::run(argv, options);
    CliRun r;
    if (!ran) {
        ADD_FAILURE() << "cannot start vorn-cli: " << ran.error().chain();
        return r;
    }
    EXPECT_FALSE(ran->timed_out) << "vorn-cli did not end in time";
    r.status = ran->exit_code.value_or(-1);
    r.out = ran->out.bytes();
    r.err = ran->err.bytes();
    return r;
}

// Each test gets its own home; the configuration folder is "<home>/.vorn".
class CliTest : public TempHomeTest {
protected:
    std::filesystem::path config_file() const { return config_dir() / "config.toml"; }
    std::string config_text() const {
        auto text = core::fs::read_file(config_file());
        return text ? *text : std::string();
    }
};

// The configuration stored in a folder (a failed read fails the test).
inline routing::AppConfig stored_config(const std::filesystem::path& config_dir) {
    auto paths = vorn::core::os::config_paths_in(config_dir);
    auto loaded = routing::settings::load_config(paths.config_file);
    EXPECT_TRUE(loaded) << loaded.error().chain();
    return loaded ? loaded->config : routing::AppConfig{};
}

// The lines of a text ending in "\n" (an unterminated last line is kept as it is).
inline std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) {
            lines.push_back(text.substr(start));
            break;
        }
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

}  // namespace vorn::test
