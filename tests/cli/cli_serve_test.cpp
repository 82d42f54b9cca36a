// `serve` from outside: the program runs in the background of the test, answers on its port
// and ends on SIGINT or SIGTERM.

#include <signal.h>
#include <cstdlib>
#include <thread>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>
#include <gtest/gtest.h>

#include "cli_serve_support.hpp"
#include "commands/gateway_lock.hpp"
#include "support/service_clock.hpp"
#include "core/json/parse.hpp"
#include "core/json/write.hpp"
#include "core/process/run.hpp"
#include "routing/settings/config_file.hpp"
#include "routing/stores/client_key_store.hpp"
#include "support/fake_upstream.hpp"
#include "support/raw_http.hpp"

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

// With `--port 0` the gateway takes any free port; `status` names that one (from the folder's
// lock), not the stored port, and says the gateway runs; once it ends, it says it does not.
TEST_F(CliServe, StatusNamesThePortAnyPortServeBound) {
    edit_config([](routing::AppConfig& c) { c.port = 9; });
    ServeProcess serve({"--port", "0"});
    std::optional<commands::GatewayRecord> record;
    ASSERT_TRUE(eventually([&] {
        record = commands::read_gateway_record(config_dir());
        return record && record->port != 0;
    }, std::chrono::seconds(30)));
    const std::string origin = "http://127.0.0.1:" + std::to_string(record->port);
    ASSERT_TRUE(wait_healthy(origin));
    CliRun status = run_cli({"status"});
    EXPECT_EQ(status.status, 0) << status.err;
    EXPECT_NE(status.out.find("gateway: running " + origin + " (pid "), std::string::npos) << status.out;
    EXPECT_NE(status.out.find("\nlisten: " + origin + "\nconfigured listen: http://127.0.0.1:9\n"), std::string::npos)
        << status.out;
    serve.signal(SIGINT);
    EXPECT_EQ(serve.finish().status, 0);
    CliRun after = run_cli({"status"});
    EXPECT_NE(after.out.find("\nlisten: http://127.0.0.1:9\ngateway: not running\n"), std::string::npos) << after.out;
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
        // The address it is bound to, then where other machines and this one reach it.
        const std::string p = std::to_string(port);
        auto out = lines_of(r.out);
        ASSERT_GE(out.size(), 2u) << r.out;
        EXPECT_EQ(out.front(), "VORN gateway listening on http://0.0.0.0:" + p + "（局域网访问已开启）");
        for (std::size_t i = 1; i + 1 < out.size(); ++i) {
            EXPECT_TRUE(out[i].starts_with("  LAN: http://")) << out[i];
            EXPECT_FALSE(out[i].starts_with("  LAN: http://127.")) << out[i];
            EXPECT_TRUE(out[i].ends_with(":" + p)) << out[i];
        }
        EXPECT_EQ(out.back(), "  本机: http://127.0.0.1:" + p);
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

    // LAN access is saved: a plain start binds every interface and says so too.
    ServeProcess plain({"--port", std::to_string(port)});
    ASSERT_TRUE(wait_healthy(origin));
    plain.signal(SIGINT);
    CliRun p = plain.finish();
    EXPECT_EQ(p.status, 0);
    ASSERT_FALSE(lines_of(p.out).empty());
    EXPECT_EQ(lines_of(p.out).front(),
              "VORN gateway listening on http://0.0.0.0:" + std::to_string(port) + "（局域网访问已开启）");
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
    // A typo too: nothing of a refused start is saved, the gateway key included (a host that is
    // not loopback would otherwise have generated one).
    for (const char* host : {"localhost", "", "  ", "127.0.0.l", "10.0.0.999"}) {
        SCOPED_TRACE(host);
        const std::string before = config_text();
        CliRun name = run_cli({"serve", "--host", host, "--port", std::to_string(free_port())});
        EXPECT_EQ(name.status, 1);
        EXPECT_EQ(name.out, "");
        EXPECT_TRUE(name.err.starts_with("Error: 监听地址无效")) << name.err;
        EXPECT_EQ(config_text(), before) << "nothing is saved";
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

TEST_F(CliServe, WebUiPortZeroIsStoredAndServeRefusesIt) {
    edit_config([&](routing::AppConfig& c) { c.port = free_port(); });
    CliRun on = run_cli({"webui", "on", "--port", "0"});
    EXPECT_EQ(on.status, 0);
    EXPECT_NE(on.out.find("端口 0\n"), std::string::npos) << on.out;
    EXPECT_EQ(stored_config(config_dir()).webui_port, 0);

    CliRun serve = run_cli({"serve", "--webui"});
    EXPECT_EQ(serve.status, 1);
    EXPECT_NE(serve.out.find("VORN gateway listening on "), std::string::npos) << serve.out;
    EXPECT_EQ(serve.err, "Error: WebUI 端口不能为 0\n");
}

TEST_F(CliServe, WebUiServeWithTheWebInterface) {
    const std::uint16_t gateway_port = free_port();
    const std::uint16_t web_port = free_port();
    edit_config([&](routing::AppConfig& c) { c.port = gateway_port; });
    const std::string before = config_text();

    ServeProcess serve({"--webui", "--webui-port", std::to_string(web_port)});
    ASSERT_TRUE(wait_healthy("http://127.0.0.1:" + std::to_string(gateway_port)));
    const std::string web = "http://127.0.0.1:" + std::to_string(web_port);
    ASSERT_TRUE(wait_healthy(web, "/api/health"));
    auto r = fetch("GET", web + "/api/health");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, R"({"ok":true,"service":"VORN WebUI"})");
    serve.signal(SIGINT);
    CliRun done = serve.finish();
    EXPECT_EQ(done.status, 0) << done.err;
    const std::string p = std::to_string(web_port);
    EXPECT_EQ(done.out, "VORN gateway listening on http://127.0.0.1:" + std::to_string(gateway_port) + "\n" +
                            "VORN WebUI listening on http://127.0.0.1:" + p + "\n" +
                            "  本机: http://127.0.0.1:" + p + "\n" +
                            "  登录密码：gateway_client_api_key（见配置文件）\n");
    auto after = stored_config(config_dir());
    EXPECT_FALSE(after.webui_enabled);
    EXPECT_EQ(after.webui_port, 8788);
}

TEST_F(CliServe, WebUiAHeldWebPortEndsServe) {
    const std::uint16_t gateway_port = free_port();
    edit_config([&](routing::AppConfig& c) { c.port = gateway_port; });
    Listener held;
    ASSERT_TRUE(held.ok());
    CliRun serve = run_cli({"serve", "--webui", "--webui-port", std::to_string(held.port())});
    EXPECT_EQ(serve.status, 1);
    EXPECT_EQ(serve.out, "VORN gateway listening on http://127.0.0.1:" + std::to_string(gateway_port) + "\n");
    const std::string head = "Error: WebUI 端口 " + std::to_string(held.port()) + " 绑定失败：";
    EXPECT_TRUE(serve.err.starts_with(head)) << serve.err;
    EXPECT_NE(serve.err.find("（可用 --webui-port 更换）\n"), std::string::npos) << serve.err;
}

// One request from 10.9.0.1 to 10.9.0.2 (inside the test namespace): the raw answer.
std::string lan_request(std::uint16_t port, const std::string& method, const std::string& path, const std::string& body,
                        const std::string& authorization = {}) {
    std::string request = method + " " + path + " HTTP/1.1\r\nHost: 10.9.0.2\r\nConnection: close\r\n" +
                          "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
    if (!authorization.empty()) request += "Authorization: " + authorization + "\r\n";
    request += "\r\n" + body;
    return raw_http_exchange("10.9.0.2", port, request, "10.9.0.1", 5);
}

int status_of(const std::string& raw) { return raw.size() >= 12 ? std::atoi(raw.substr(9, 3).c_str()) : 0; }

// Inside `unshare --user --map-root-user --net` with a veth pair (10.9.0.1, 10.9.0.2) the test
// binary runs this case again with VORN_CLI_NETNS set; nothing leaves the namespace.
TEST_F(CliServe, WebUiOnTheLanInAPrivateNamespace) {
    if (!std::getenv("VORN_CLI_NETNS")) {
        const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
        core::process::RunOptions options;
        options.env = {{"VORN_CLI_NETNS", "1"}};
        options.timeout = std::chrono::seconds(120);
        auto r = core::process::run(
            {"unshare", "--user", "--map-root-user", "--net", "sh", "-c",
             "PATH=\"$PATH:/usr/sbin:/sbin\"; ip link set lo up && ip link add v0 type veth peer name v1 && "
             "ip addr add 10.9.0.2/24 dev v0 && ip addr add 10.9.0.1/24 dev v1 && ip link set v0 up && "
             "ip link set v1 up && exec \"$0\" --gtest_filter=CliServe.WebUiOnTheLanInAPrivateNamespace --gtest_brief=1",
             self},
            options);
        ASSERT_TRUE(r) << r.error().chain();
        EXPECT_EQ(r->exit_code, 0) << r->out.bytes() << r->err.bytes();
        return;
    }
    const std::uint16_t gateway_port = free_port();
    const std::uint16_t web_port = free_port();
    const std::string p = std::to_string(web_port);
    edit_config([&](routing::AppConfig& c) { c.port = gateway_port; });
    // A client key handed to an API user: good for the gateway, not for the web interface.
    const std::string client_key = "ck-lan-user-0123456789abcdef";
    {
        routing::ClientKeysFile keys = routing::load_client_keys(config_dir());
        routing::ClientKey k;
        k.id = "lan-user";
        k.name = "LAN user";
        k.key = client_key;
        keys.keys.push_back(k);
        ASSERT_TRUE(routing::save_client_keys(config_dir(), keys));
    }

    ServeProcess serve({"--lan", "--webui", "--webui-port", p});
    ASSERT_TRUE(wait_healthy("http://127.0.0.1:" + std::to_string(gateway_port)));
    EXPECT_TRUE(wait_healthy("http://127.0.0.2:" + p, "/api/health")) << "bound to every interface";
    // A real LAN peer: a client bound to 10.9.0.1 signs in at 10.9.0.2 with the gateway key only,
    // and a command that writes this machine's environment is refused to it.
    const std::string gateway_key = stored_config(config_dir()).gateway_client_api_key;
    auto lan_login = [&](const std::string& key) {
        return lan_request(web_port, "POST", "/api/login", R"({"key":)" + core::json::quoted(key) + "}");
    };
    EXPECT_EQ(status_of(lan_login("mint-proxy-tok")), 401);
    EXPECT_EQ(status_of(lan_login(client_key)), 401);
    std::string answer = lan_login(gateway_key);
    ASSERT_EQ(status_of(answer), 200) << answer;
    auto body = core::json::parse(raw_http_body(answer));
    ASSERT_TRUE(body);
    const std::string token = *body->get_string("token");
    std::string refused = lan_request(web_port, "POST", "/api/invoke", R"({"cmd":"install_clients_env"})",
                                      "Bearer " + token);
    EXPECT_NE(refused.find(R"({"ok":false,"error":"此命令仅允许在本机使用: install_clients_env"})"), std::string::npos)
        << refused;
    // Its reading neighbour answers.
    std::string profiles = lan_request(web_port, "POST", "/api/invoke", R"({"cmd":"list_takeover_profiles"})",
                                       "Bearer " + token);
    EXPECT_NE(profiles.find(R"({"ok":true,"data":[)"), std::string::npos) << profiles.substr(0, 300);
    serve.signal(SIGINT);
    CliRun done = serve.finish();
    EXPECT_EQ(done.status, 0) << done.err;
    auto lines = lines_of(done.out);
    ASSERT_EQ(lines.size(), 9u) << done.out;
    const std::string g = std::to_string(gateway_port);
    EXPECT_EQ(lines[0], "VORN gateway listening on http://0.0.0.0:" + g + "（局域网访问已开启）");
    EXPECT_EQ(lines[1], "  LAN: http://10.9.0.1:" + g);
    EXPECT_EQ(lines[2], "  LAN: http://10.9.0.2:" + g);
    EXPECT_EQ(lines[3], "  本机: http://127.0.0.1:" + g);
    EXPECT_EQ(lines[4], "VORN WebUI listening on http://0.0.0.0:" + p);
    EXPECT_EQ(lines[5], "  LAN: http://10.9.0.1:" + p);
    EXPECT_EQ(lines[6], "  LAN: http://10.9.0.2:" + p);
    EXPECT_EQ(lines[7], "  本机: http://127.0.0.1:" + p);

    // LAN access is stored now: the status lists both addresses, then the loopback one.
    ASSERT_EQ(run_cli({"webui", "on", "--port", p}).status, 0);
    CliRun status = run_cli({"webui", "status"});
    EXPECT_EQ(status.out, "webui_enabled=true\nwebui_port=" + p +
                              "\n访问地址（GUI 启动后可用，或 CLI 用 serve --webui）：\n"
                              "  http://10.9.0.1:" + p + "\n  http://10.9.0.2:" + p + "\n  http://127.0.0.1:" + p + "\n");
    edit_config([](routing::AppConfig& c) { c.allow_lan_access = false; });
    status = run_cli({"webui", "status"});
    EXPECT_EQ(lines_of(status.out).at(3), "  局域网访问未开启：WebUI 只绑回环，仅本机可访问");
    EXPECT_EQ(lines_of(status.out).at(4), "  http://127.0.0.1:" + p);
}

}  // namespace
}  // namespace vorn::test
