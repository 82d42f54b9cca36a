// The built program from outside: exit statuses, which stream gets what, the error report,
// and that a rejected command line touches nothing.

#include <gtest/gtest.h>

#include <fstream>

#include "cli_binary.hpp"

namespace vorn::test {
namespace {

using CliProgram = CliTest;

TEST_F(CliProgram, NoArgumentsShowsTheRootHelpOnStandardErrorWithStatusTwo) {
    CliRun r = run_cli({});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("Usage: vorn-cli [OPTIONS] SUBCOMMAND"), std::string::npos) << r.err;
    EXPECT_FALSE(std::filesystem::exists(config_dir())) << "nothing is prepared before the parse";
}

TEST_F(CliProgram, VersionAndHelpExitZeroOnStandardOutput) {
    CliRun v = run_cli({"--version"});
    EXPECT_EQ(v.status, 0);
    EXPECT_EQ(v.out, "vorn-cli 1.2.4\n");
    EXPECT_EQ(v.err, "");
    CliRun h = run_cli({"me", "--help"});
    EXPECT_EQ(h.status, 0);
    EXPECT_NE(h.out.find("Usage: vorn-cli me [OPTIONS] SUBCOMMAND"), std::string::npos);
    EXPECT_EQ(h.err, "");
    EXPECT_FALSE(std::filesystem::exists(config_dir()));
}

TEST_F(CliProgram, RejectedLinesExitTwoAndTouchNothing) {
    const std::vector<std::vector<std::string>> cases = {
        {"serve", "--port", "65536"}, {"serve", "--port", "0x50"}, {"frobnicate"}, {"status", "surplus"},
        {"webui"}, {"team"}, {"me", "run", "git", "status"},
    };
    for (const auto& args : cases) {
        CliRun r = run_cli(args);
        EXPECT_EQ(r.status, 2) << args.front();
        EXPECT_EQ(r.out, "") << args.front();
        EXPECT_NE(r.err.find("Usage: vorn-cli"), std::string::npos) << r.err;
    }
    EXPECT_FALSE(std::filesystem::exists(config_dir()));
}

TEST_F(CliProgram, AConfigurationFolderBelowAFileIsReportedWithItsCause) {
    std::ofstream(home() / "plain-file") << "x";
    std::filesystem::path dir = home() / "plain-file" / "config";
    CliRun r = run_cli({"status"}, {{"VORN_CONFIG_DIR", dir.string()}});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "Error: 无法创建配置目录 " + dir.string() + "\n\nCaused by:\n    Not a directory (os error 20)\n");
}

TEST_F(CliProgram, LogsGoToTheFileOnly) {
    CliRun r = run_cli({"status"}, {{"VORN_LOG", "trace"}});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    bool found = false;
    for (const auto& entry : std::filesystem::directory_iterator(config_dir()))
        found = found || entry.path().filename().string().starts_with("vorn.log.");
    EXPECT_TRUE(found);
}

}  // namespace
}  // namespace vorn::test
