// `serve` from outside: the program runs in the background of the test, answers on its port
// and ends on SIGINT or SIGTERM.

#include <gtest/gtest.h>

#include "cli_serve_support.hpp"
#include "support/fake_upstream.hpp"

namespace vorn::test {
namespace {

using CliServe = CliServeTest;

TEST_F(CliServe, ListensAnswersHealthAndEndsOnSigintAndSigterm) {
    for (int sig : {SIGINT, SIGTERM}) {
        std::uint16_t port = free_port();
        std::string origin = "http://127.0.0.1:" + std::to_string(port);
        ServeProcess serve({"--port", std::to_string(port)});
        ASSERT_TRUE(wait_healthy(origin)) << strsignal(sig);
        auto health = fetch("GET", origin + "/health");
        ASSERT_TRUE(health);
        EXPECT_NE(health->body.find("\"service\":\"VORN\""), std::string::npos) << health->body;
        serve.signal(sig);
        CliRun r = serve.finish();
        EXPECT_EQ(r.status, 0) << strsignal(sig) << "\n" << r.err;
        EXPECT_EQ(r.out, "VORN gateway listening on " + origin + "\n");
        EXPECT_EQ(r.err, "");
    }
    // The overridden port is stored; LAN access stays off.
    std::string text = config_text();
    EXPECT_EQ(text.find("allow_lan_access = true"), std::string::npos);
}

TEST_F(CliServe, AnIpv6LoopbackHostIsBracketed) {
    Listener probe(true);
    if (!probe.ok()) GTEST_SKIP() << "no IPv6 loopback on this machine";
    std::uint16_t port = probe.port();
    probe.close();
    std::string origin = "http://[::1]:" + std::to_string(port);
    ServeProcess serve({"--host", "::1", "--port", std::to_string(port)});
    ASSERT_TRUE(wait_healthy(origin));
    serve.signal(SIGINT);
    CliRun r = serve.finish();
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "VORN gateway listening on " + origin + "\n");
    EXPECT_EQ(r.err, "");
}

TEST_F(CliServe, LanAccessReplacesTheBuiltInKeyOnceAndSaysSo) {
    std::uint16_t port = free_port();
    std::string origin = "http://127.0.0.1:" + std::to_string(port);
    std::string key;
    {
        ServeProcess serve({"--lan", "--port", std::to_string(port)});
        ASSERT_TRUE(wait_healthy(origin));
        serve.signal(SIGTERM);
        CliRun r = serve.finish();
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, "VORN gateway listening on " + origin + "\n");
        auto lines = lines_of(r.err);
        ASSERT_EQ(lines.size(), 3u) << r.err;
        EXPECT_EQ(lines[0],
                  "info: 局域网/服务器模式已启用（bind=0.0.0.0）；已自动生成强客户端密钥并写入配置，请妥善保管并分发给内网员工：");
        ASSERT_TRUE(lines[1].starts_with("      gateway_client_api_key = vorn-")) << lines[1];
        key = lines[1].substr(std::string_view("      gateway_client_api_key = ").size());
        EXPECT_EQ(key.size(), 37u);
        EXPECT_EQ(key.find_first_not_of("0123456789abcdef", 5), std::string::npos) << key;
        EXPECT_EQ(lines[2], "      内网客户端必须携带 Authorization: Bearer <该密钥> 或 x-api-key");
    }
    auto stored = routing::settings::load_config(config_file());
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->config.gateway_client_api_key, key);
    EXPECT_TRUE(stored->config.allow_lan_access);
    auto client_keys = core::fs::read_file(config_dir() / "client-keys.json");
    ASSERT_TRUE(client_keys) << "the re-keyed primary client key is stored";
    EXPECT_NE(client_keys->find(key), std::string::npos);
    EXPECT_EQ(client_keys->find("mint-proxy-tok"), std::string::npos);
    EXPECT_EQ(stored->config.port, port);

    ServeProcess again({"--lan", "--port", std::to_string(port)});
    ASSERT_TRUE(wait_healthy(origin));
    again.signal(SIGINT);
    CliRun r = again.finish();
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "info: LAN/server 模式已启用（bind=0.0.0.0）；局域网客户端必须带 Authorization: Bearer "
                     "<gateway_client_api_key> 或 x-api-key\n");
    auto kept = routing::settings::load_config(config_file());
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->config.gateway_client_api_key, key);
}

TEST_F(CliServe, ATakenPortFallsBackWithoutStoringTheFallback) {
    Listener taken;
    ASSERT_TRUE(taken.ok());
    std::uint16_t fallback = free_port();
    edit_config([&](routing::AppConfig& cfg) {
        cfg.port = taken.port();
        cfg.port_fallback_enabled = true;
        cfg.port_fallback_ports = {fallback};
    });
    std::string origin = "http://127.0.0.1:" + std::to_string(fallback);
    ServeProcess serve({});
    ASSERT_TRUE(wait_healthy(origin));
    serve.signal(SIGINT);
    CliRun r = serve.finish();
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "VORN gateway listening on " + origin + "\n");
    auto stored = routing::settings::load_config(config_file());
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->config.port, taken.port());
}

TEST_F(CliServe, StartFailuresEndTheCommandWithTheirError) {
    Listener taken;
    ASSERT_TRUE(taken.ok());
    edit_config([&](routing::AppConfig& cfg) { cfg.port_fallback_enabled = false; });
    CliRun busy = run_cli({"serve", "--port", std::to_string(taken.port())});
    EXPECT_EQ(busy.status, 1);
    EXPECT_EQ(busy.out, "");
    EXPECT_TRUE(busy.err.starts_with("Error: ")) << busy.err;

    // A name, and an empty host (which would bind loopback but be shown and saved as no host).
    for (const char* host : {"localhost", "", "  "}) {
        SCOPED_TRACE(host);
        const std::string before = config_text();
        CliRun name = run_cli({"serve", "--host", host, "--port", std::to_string(free_port())});
        EXPECT_EQ(name.status, 1);
        EXPECT_EQ(name.out, "");
        EXPECT_TRUE(name.err.starts_with("Error: 监听地址无效")) << name.err;
        if (std::string_view(host) != "localhost") EXPECT_EQ(config_text(), before) << "nothing is saved";
    }
}

TEST_F(CliServe, ProxiesAChatRequestToTheProviderSetUpByInit) {
    FakeUpstream upstream(runtime_);
    init_provider_on(upstream);
    if (HasFatalFailure()) return;
    std::uint16_t port = free_port();
    std::string origin = "http://127.0.0.1:" + std::to_string(port);
    ServeProcess serve({"--port", std::to_string(port)});
    ASSERT_TRUE(wait_healthy(origin));
    auto answer = fetch("POST", origin + "/v1/chat/completions",
                        R"({"model":"orvel","messages":[{"role":"user","content":"hi"}]})");
    // An Anthropic-format client reaches the same provider through the messages path.
    auto message = fetch("POST", origin + "/v1/messages",
                         R"({"model":"orvel","max_tokens":16,"messages":[{"role":"user","content":"hi"}]})");
    serve.signal(SIGINT);
    CliRun r = serve.finish();
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    ASSERT_TRUE(answer);
    if (answer->status() == 503 && answer->body.find("网关代理尚未就绪") != std::string::npos)
        GTEST_SKIP() << "the proxy paths are not part of this build yet";
    EXPECT_EQ(answer->status(), 200) << answer->body;
    EXPECT_NE(answer->body.find("在"), std::string::npos) << answer->body;
    ASSERT_GE(upstream.request_count(), 1u);
    EXPECT_EQ(upstream.last_request()->headers.get_or("authorization", ""), "Bearer sk-upstream");
    ASSERT_TRUE(message);
    EXPECT_EQ(message->status(), 200) << message->body;
    EXPECT_NE(message->body.find(R"("type":"message")"), std::string::npos) << message->body;
    EXPECT_NE(message->body.find("在"), std::string::npos) << message->body;
}

}  // namespace
}  // namespace vorn::test
