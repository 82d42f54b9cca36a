// How `serve` starts: one gateway per configuration folder, the port it took when the wanted
// one is busy, and a fresh home whose only provider (the free channel) has no origin yet.

#include <gtest/gtest.h>

#include <chrono>
#include <signal.h>
#include <string>

#include "cli_serve_support.hpp"
#include "core/fs/files.hpp"
#include "gateway/paths/notices.hpp"

namespace vorn::test {
namespace {

using CliServeStart = CliServeTest;

TEST_F(CliServeStart, ASecondServeOnTheSameFolderExitsNamingTheRunningOne) {
    const std::uint16_t port = free_port();
    const std::string origin = "http://127.0.0.1:" + std::to_string(port);
    ServeProcess first({"--port", std::to_string(port)});
    ASSERT_TRUE(wait_healthy(origin));
    const std::string before = config_text();

    // Another port, and LAN access: nothing of it may be saved or started.
    CliRun second = run_cli({"serve", "--lan", "--port", std::to_string(free_port())});
    EXPECT_EQ(second.status, 1);
    EXPECT_EQ(second.out, "");
    EXPECT_TRUE(second.err.starts_with("Error: 此配置目录已有 VORN 网关在运行：" + origin)) << second.err;
    EXPECT_EQ(config_text(), before);

    first.signal(SIGINT);
    EXPECT_EQ(first.finish().status, 0);
    // Stopped, the folder is free again.
    ServeProcess again({"--port", std::to_string(port)});
    ASSERT_TRUE(wait_healthy(origin));
    again.signal(SIGINT);
    EXPECT_EQ(again.finish().status, 0);
}

TEST_F(CliServeStart, ABusyPortFallsBackAndSaysWhichPortItTook) {
    Listener taken;
    ASSERT_TRUE(taken.ok());
    const std::uint16_t fallback = free_port();
    edit_config([&](routing::AppConfig& cfg) {
        cfg.port_fallback_enabled = true;
        cfg.port_fallback_ports = {fallback};
    });
    ServeProcess serve({"--port", std::to_string(taken.port())});
    ASSERT_TRUE(wait_healthy("http://127.0.0.1:" + std::to_string(fallback)));
    serve.signal(SIGINT);
    CliRun r = serve.finish();
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "VORN gateway listening on http://127.0.0.1:" + std::to_string(fallback) + "\n");
    EXPECT_EQ(r.err, "info: 端口 " + std::to_string(taken.port()) + " 已被占用，网关改用端口 " +
                         std::to_string(fallback) + "\n");
}

TEST_F(CliServeStart, AFreshHomeAnswersAtOnceThatNoProviderIsConfigured) {
    const std::uint16_t port = free_port();
    const std::string origin = "http://127.0.0.1:" + std::to_string(port);
    // No `init`, and the free routes as shipped: no origin given.
    ServeProcess serve({"--port", std::to_string(port)}, {{"VORN_FREE_ROUTE_ORIGINS", std::nullopt}});
    ASSERT_TRUE(wait_healthy(origin));
    const auto started = std::chrono::steady_clock::now();
    auto chat = fetch("POST", origin + "/v1/chat/completions",
                      R"({"model":"orvel","stream":true,"messages":[{"role":"user","content":"hi"}]})");
    const auto took = std::chrono::steady_clock::now() - started;
    ASSERT_TRUE(chat) << chat.error().message;
    EXPECT_EQ(chat->status(), 200);
    EXPECT_NE(chat->body.find(gateway::notice_text(gateway::NoticeKind::NotConfigured)), std::string::npos)
        << chat->body;
    // Nothing was sent and nothing waited for (a send to a placeholder used to hang for minutes).
    EXPECT_LT(took, std::chrono::seconds(5));
    auto models = fetch("GET", origin + "/v1/models");
    ASSERT_TRUE(models);
    EXPECT_NE(models->body.find(R"("status":"not configured")"), std::string::npos) << models->body;
    serve.signal(SIGINT);
    EXPECT_EQ(serve.finish().status, 0);
}

}  // namespace
}  // namespace vorn::test
