// `vorn-cli test`: one line per provider, nothing written.

#include <gtest/gtest.h>

#include "cli_binary.hpp"
#include "core/runtime.hpp"
#include "gateway/accounting/notices.hpp"
#include "support/fake_upstream.hpp"

namespace vorn::test {
namespace {

class CliTestCommand : public CliTest {
protected:
    CliTestCommand() : runtime_(2) { runtime_.start(); }
    ~CliTestCommand() override {
        runtime_.stop();
        runtime_.join();
    }
    core::Runtime runtime_;
};

TEST_F(CliTestCommand, ProbesEveryProviderAndWritesNothing) {
    FakeUpstream good(runtime_);
    good.start();
    good.push(ScriptedResponse::json(
                  200, R"({"choices":[{"message":{"role":"assistant","content":"  在 "}}],"usage":{"completion_tokens":2}})")
                  .repeating());
    ASSERT_EQ(run_cli({"init", "--base-url", good.origin() + "/v1", "--api-key", "sk-good", "--model", "m"}).status, 0);
    std::string before = config_text();
    ASSERT_FALSE(before.empty());

    // The free channel's routes point at the same fake (its answers are readable), the new
    // provider at it too; a second run must not change the file.
    EnvChanges env{{"VORN_FREE_ROUTE_ORIGINS", good.origin()}};
    CliRun r = run_cli({"test"}, env);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    // One line per provider, each "name: Status (Nms, X.Y t/s)".
    std::size_t lines = 0;
    for (char c : r.out) lines += c == '\n';
    EXPECT_GE(lines, 2u) << r.out;
    EXPECT_NE(r.out.find(": Available ("), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(" t/s)\n"), std::string::npos) << r.out;
    EXPECT_EQ(config_text(), before);
    EXPECT_GE(good.request_count(), 1u);
    EXPECT_EQ(good.last_request()->headers.get_or("authorization", "").rfind("Bearer ", 0), 0u);
}

TEST_F(CliTestCommand, FailingProviderIsUnavailableWithItsReason) {
    FakeUpstream bad(runtime_);
    bad.start();
    bad.push(ScriptedResponse::json(500, R"({"error":"down"})").repeating());
    ASSERT_EQ(run_cli({"init", "--base-url", bad.origin() + "/v1", "--api-key", "sk-bad", "--model", "m"}).status, 0);
    std::string before = config_text();
    CliRun r = run_cli({"test"}, {{"VORN_FREE_ROUTE_ORIGINS", bad.origin()}});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.out.find(": Unavailable ("), std::string::npos) << r.out;
    // The reason follows each Unavailable line: here the upstream's HTTP status.
    EXPECT_NE(r.out.find(" t/s)\n  原因："), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("500"), std::string::npos) << r.out;
    EXPECT_NE(r.err.find("Error: 2 个已启用的模型配置不可用"), std::string::npos) << r.err;
    EXPECT_NE(r.out.find("ms, 0.0 t/s)"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find(": Available ("), std::string::npos) << r.out;
    EXPECT_EQ(config_text(), before);
}

// Right after `init` on a fresh home the shipped free channel still has no origin: it is named
// as not configured with the first step to take, nothing is sent for it, and the command
// succeeds on the provider that answers.
TEST_F(CliTestCommand, ThePlaceholderFreeChannelIsNotConfiguredAndNotProbed) {
    FakeUpstream good(runtime_);
    good.start();
    good.push(ScriptedResponse::json(200, R"({"choices":[{"message":{"role":"assistant","content":"在"}}]})").repeating());
    const EnvChanges shipped{{"VORN_FREE_ROUTE_ORIGINS", std::nullopt}};
    ASSERT_EQ(run_cli({"init", "--base-url", good.origin() + "/v1", "--api-key", "sk-good", "--model", "m"}, shipped).status, 0);
    const std::string before = config_text();
    CliRun r = run_cli({"test"}, shipped);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_NE(r.out.find("实验·免费通道: 未配置\n  " + std::string(gateway::not_configured_hint) + "\n"), std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find(": Available ("), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("Unavailable"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("原因"), std::string::npos) << r.out;
    EXPECT_EQ(good.request_count(), 1u);
    EXPECT_EQ(config_text(), before);

    // A provider that fails still makes the command fail; the free channel does not count.
    FakeUpstream bad(runtime_);
    bad.start();
    bad.push(ScriptedResponse::json(500, R"({"error":"down"})").repeating());
    ASSERT_EQ(run_cli({"init", "--base-url", bad.origin() + "/v1", "--api-key", "sk-bad", "--model", "m"}, shipped).status, 0);
    CliRun down = run_cli({"test"}, shipped);
    EXPECT_EQ(down.status, 1);
    EXPECT_NE(down.out.find("实验·免费通道: 未配置\n"), std::string::npos) << down.out;
    EXPECT_NE(down.err.find("Error: 1 个已启用的模型配置不可用"), std::string::npos) << down.err;
}

}  // namespace
}  // namespace vorn::test
