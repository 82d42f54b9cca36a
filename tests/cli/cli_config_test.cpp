// `init` and `status` on a temporary configuration folder.

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include <sys/wait.h>
#include <unistd.h>

#include "core/fs/files.hpp"

#include <fstream>

#include "cli_binary.hpp"
#include "routing/settings/config_file.hpp"

namespace vorn::test {
namespace {

using CliConfig = CliTest;

std::vector<std::string> provider_lines(const std::string& status_out) {
    auto lines = lines_of(status_out);
    auto failover = std::find_if(lines.begin(), lines.end(), [](const std::string& l) { return l.starts_with("failover: "); });
    return {failover == lines.end() ? lines.end() : failover + 1, lines.end()};
}

TEST_F(CliConfig, InitOnAnEmptyFolderEndsWithThePaths) {
    CliRun r = run_cli({"init", "--base-url", "http://127.0.0.1:9/v1", "--api-key", "", "--model", "m"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(r.out.ends_with("\nconfig_dir=" + config_dir().string() + "\nconfig_file=" + config_file().string() + "\n"))
        << r.out;
    EXPECT_TRUE(std::filesystem::is_regular_file(config_file()));
}

TEST_F(CliConfig, InitAddsTheActiveProviderAndStatusShowsIt) {
    CliRun init = run_cli({"init", "--base-url", "https://api.example.test/v1///", "--api-key", "sk-0123456789abcdef",
                           "--model", "gpt-x"});
    ASSERT_EQ(init.status, 0) << init.err;
    EXPECT_TRUE(init.out.ends_with("config_dir=" + config_dir().string() + "\nconfig_file=" + config_file().string() + "\n"));

    CliRun status = run_cli({"status"});
    ASSERT_EQ(status.status, 0) << status.err;
    EXPECT_EQ(status.err, "");
    auto lines = lines_of(status.out);
    ASSERT_EQ(lines.size(), 6u) << status.out;
    EXPECT_EQ(lines[0], "VORN config: " + config_file().string());
    EXPECT_EQ(lines[1], "listen: http://127.0.0.1:8787");
    // (Whatever else on this machine may answer on the stored port is not this folder's gateway.)
    EXPECT_TRUE(lines[2].starts_with("gateway: not running")) << lines[2];
    EXPECT_EQ(lines[3], "failover: true");
    // The free channel comes first, on the loopback origin the tests give it.
    EXPECT_TRUE(lines[4].starts_with("- [vorn-free] ")) << lines[4];
    EXPECT_NE(lines[4].find(" -> http://127.0.0.1:9"), std::string::npos) << lines[4];
    EXPECT_TRUE(lines[4].ends_with(" (********)")) << lines[4];
    EXPECT_EQ(lines[5], "* [OpenAI Compatible] gpt-x -> https://api.example.test/v1 (sk-0****cdef)");
}

TEST_F(CliConfig, TheSameInitTwiceGivesTwoProvidersAndTheNewerIsActive) {
    for (int i = 0; i < 2; ++i)
        ASSERT_EQ(run_cli({"init", "--base-url", "https://h.test/v1", "--api-key", "k", "--model", "m"}).status, 0);
    auto lines = provider_lines(run_cli({"status"}).out);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[1], "- [OpenAI Compatible] m -> https://h.test/v1 (********)");
    EXPECT_EQ(lines[2], "* [OpenAI Compatible] m -> https://h.test/v1 (********)");
}

TEST_F(CliConfig, InitWithoutAllThreeValuesIsRefusedAndChangesNothing) {
    ASSERT_EQ(run_cli({"status"}).status, 0);
    std::string before = config_text();
    CliRun r = run_cli({"init", "--base-url", "https://h.test", "--model", "m"});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("--api-key is required"), std::string::npos) << r.err;
    EXPECT_EQ(config_text(), before);
}

TEST_F(CliConfig, StatusShortensKeysByCharacters) {
    struct Case {
        std::string key, shown;
    };
    const std::vector<Case> cases = {
        {"", "********"},
        {"12345678", "********"},
        {"abcdefghi", "abcd****fghi"},
        {"密钥一二三四五六七", "密钥一二****四五六七"},
    };
    for (const Case& c : cases)
        ASSERT_EQ(run_cli({"init", "--base-url", "https://h.test", "--api-key", c.key, "--model", "m"}).status, 0);
    auto lines = provider_lines(run_cli({"status"}).out);
    ASSERT_EQ(lines.size(), cases.size() + 1);
    for (std::size_t i = 0; i < cases.size(); ++i)
        EXPECT_TRUE(lines[i + 1].ends_with(" (" + cases[i].shown + ")")) << lines[i + 1];
}

TEST_F(CliConfig, StatusListenLineBracketsAnIpv6Host) {
    struct Case {
        std::string host, line;
    };
    const std::vector<Case> cases = {
        {"127.0.0.1", "listen: http://127.0.0.1:8787"},
        {"::1", "listen: http://[::1]:8787"},
        {"[::1]", "listen: http://[::1]:8787"},
        {"0.0.0.0", "listen: http://0.0.0.0:8787"},
    };
    ASSERT_EQ(run_cli({"status"}).status, 0);
    auto paths = vorn::core::os::config_paths_in(config_dir());
    for (const Case& c : cases) {
        auto loaded = routing::settings::load_config(paths.config_file);
        ASSERT_TRUE(loaded) << loaded.error().chain();
        loaded->config.host = c.host;
        loaded->config.port = 8787;
        ASSERT_TRUE(routing::settings::save_config(paths, loaded->config));
        CliRun r = run_cli({"status"});
        ASSERT_EQ(r.status, 0) << r.err;
        auto lines = lines_of(r.out);
        ASSERT_GE(lines.size(), 2u) << r.out;
        EXPECT_EQ(lines[1], c.line) << c.host;
    }
}

TEST_F(CliConfig, AnUnreadableConfigurationEndsTheCommandWithTheLoadersError) {
    std::filesystem::create_directories(config_dir());
    { std::ofstream(config_file()) << "port = [unclosed\n"; }
    CliRun r = run_cli({"status"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(r.err.starts_with("Error: 配置文件格式错误：" + config_file().string() + "\n\nCaused by:\n    ")) << r.err;
    EXPECT_EQ(config_text(), "port = [unclosed\n");
}

}  // namespace
// A VORN_WORKERS the program cannot take as it is, is said on the console and in the log.
TEST_F(CliConfig, AWorkerCountItCannotTakeIsReported) {
    for (const char* value : {"1", "four"}) {
        SCOPED_TRACE(value);
        CliRun r = run_cli({"status"}, {{"VORN_WORKERS", std::string(value)}});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(r.err.starts_with("warning: VORN_WORKERS=" + std::string(value))) << r.err;
        // The daily log file ("vorn.log.<date>").
        std::string logged;
        for (const auto& entry : std::filesystem::directory_iterator(config_dir()))
            if (entry.path().filename().string().starts_with("vorn.log"))
                logged += vorn::core::fs::read_file(entry.path()).value_or("");
        EXPECT_NE(logged.find("VORN_WORKERS=" + std::string(value)), std::string::npos) << logged;
    }
    EXPECT_EQ(run_cli({"status"}, {{"VORN_WORKERS", std::string("3")}}).err, "");
}

// A "gateway.pid" whose process is gone is removed when `status` reads it.
TEST_F(CliConfig, StatusRemovesTheFileOfAGoneBackgroundGateway) {
    std::filesystem::create_directories(config_dir());
    pid_t gone = ::fork();
    ASSERT_GE(gone, 0);
    if (gone == 0) ::_exit(0);
    int ignored = 0;
    ASSERT_EQ(::waitpid(gone, &ignored, 0), gone);
    { std::ofstream(config_dir() / "gateway.pid") << gone << "\n"; }
    CliRun r = run_cli({"status"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.find("background gateway"), std::string::npos) << r.out;
    EXPECT_FALSE(std::filesystem::exists(config_dir() / "gateway.pid"));
}

}  // namespace vorn::test
