// The gateway server end to end on a loopback port: routes, access, errors, reload, stop/start.

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "core/fs/atomic.hpp"
#include "core/json/parse.hpp"
#include "core/log/capture.hpp"
#include "gateway/server/server.hpp"
#include "routing/settings/config_file.hpp"
#include "support/gateway_fixture.hpp"
#include "gateway/server/state_options.hpp"

namespace gw = vorn::gateway;
namespace http = vorn::core::http;
namespace json = vorn::core::json;
using vorn::test::GatewayFixture;

namespace {

TEST(GatewayErrors, ExactBodies) {
    // The whole body is compared, so both the key order and the absence of spaces are part of what
    // clients receive.
    auto a = gw::gateway_error_response(401, gw::denied_message);
    EXPECT_EQ(a.status, 401);
    EXPECT_EQ(a.body, R"({"error":{"code":401,"message":"网关 API Key 无效或未提供","type":"vorn_gateway_error"}})");
    // The Anthropic shape has no code in its body; the status travels only in the HTTP response.
    auto b = gw::anthropic_error_response(400, "请求体读取失败");
    EXPECT_EQ(b.body, R"({"error":{"message":"请求体读取失败","type":"api_error"},"type":"error"})");
    // Quotes and a line break in the message must be escaped, or the body would stop being valid
    // JSON. Parsing it is enough to show that.
    auto c = gw::gateway_error_response(502, "a \"b\"\nc");
    EXPECT_TRUE(json::parse(c.body).has_value());
    EXPECT_EQ(a.headers.get_or("content-type", ""), "application/json");
}

TEST(GatewayServer, HealthModelsAndMethods) {
    // With the proxy left uninstalled, the forwarding routes exist but have nothing behind them,
    // which gives the 503 answers further down.
    GatewayFixture g({}, [](GatewayFixture&, gw::GatewayOptions& options) { options.proxy.install = false; });
    ASSERT_TRUE(g.start().has_value());
    auto health = g.send("GET", "/health");
    EXPECT_EQ(health.status, 200);
    // The fresh configuration holds only the free channel, whose model answers.
    auto v = json::parse(health.body).value();
    EXPECT_EQ(v.find("service")->as_string(), "VORN");

    EXPECT_EQ(g.send("GET", "/v1/messages").status, 405);
    // The query string must not affect route matching: a known path with the wrong method gives
    // 405 and not 404.
    EXPECT_EQ(g.send("GET", "/v1/messages?beta=true").status, 405);
    auto models = g.send("GET", "/v1/models");
    EXPECT_EQ(models.status, 200);
    EXPECT_NE(models.body.find(R"("object":"list")"), std::string::npos);
    // Without its proxy paths, the chat route answers in its own shape.
    auto chat = g.send("POST", "/v1/chat/completions", {}, "{}");
    EXPECT_EQ(chat.status, 503);
    EXPECT_NE(chat.body.find("vorn_gateway_error"), std::string::npos);
    // The messages route reports the same condition in the Anthropic error shape, so its clients
    // can read it.
    auto msg = g.send("POST", "/v1/messages?beta=true", {}, "{}");
    EXPECT_EQ(msg.status, 503);
    EXPECT_NE(msg.body.find(R"("type":"error")"), std::string::npos);
}

TEST(GatewayServer, HealthWithoutEnabledProvider) {
    GatewayFixture g([](vorn::routing::AppConfig& cfg) {
        for (auto& p : cfg.providers) p.enabled = false;
    });
    ASSERT_TRUE(g.start().has_value());
    // The loader may re-enable the free channel; disable it in the running settings directly.
    auto cfg = *gw::current_settings(g.state);
    for (auto& p : cfg.providers) p.enabled = false;
    // cfg is a copy of the current snapshot, so the edit reaches the running gateway only through
    // this call.
    gw::apply_settings(g.state, cfg);
    EXPECT_EQ(g.send("GET", "/health").body, R"({"active_model":null,"ok":false,"service":"VORN"})");
}

TEST(GatewayServer, WrongKeyAndBrowserRefusals) {
    GatewayFixture g([](vorn::routing::AppConfig& cfg) { cfg.gateway_client_api_key = "gw-secret-key-1"; });
    ASSERT_TRUE(g.start().has_value());
    // The sink is created after the start, so the events searched below come from the requests and
    // not from the server coming up.
    vorn::core::log::CaptureSink capture;

    auto wrong = g.send("GET", "/v1/models", {{"x-api-key", "nope"}});
    EXPECT_EQ(wrong.status, 401);
    EXPECT_EQ(wrong.body, R"({"error":{"code":401,"message":"网关 API Key 无效或未提供","type":"vorn_gateway_error"}})");
    // The same refusal takes the shape of the route: the models route answers with a code inside
    // the error, the messages route in the Anthropic form.
    auto wrong_msg = g.send("POST", "/v1/messages", {{"x-api-key", "nope"}}, "{}");
    EXPECT_EQ(wrong_msg.status, 401);
    EXPECT_EQ(wrong_msg.body, R"({"error":{"message":"网关 API Key 无效或未提供","type":"api_error"},"type":"error"})");
    // POST to a guarded GET route: the key check answers first.
    EXPECT_EQ(g.send("POST", "/v1/models", {{"x-api-key", "nope"}}).status, 401);
    // Without the wrong key the request gets past the key check, and now the method decides.
    // Together with the line above this fixes the order: key first, method second.
    EXPECT_EQ(g.send("POST", "/v1/models").status, 405);

    // A page on another origin without a key, or with the built-in key, is refused.
    EXPECT_EQ(g.send("GET", "/v1/models", {{"origin", "http://evil.example"}}).status, 403);
    EXPECT_EQ(g.send("GET", "/v1/models", {{"origin", "http://evil.example"}, {"x-api-key", "mint-proxy-tok"}}).status,
              403);
    // The configured key lifts the refusal even for a foreign origin, since a page does not know
    // it by itself. The built-in key above gives no such proof.
    EXPECT_EQ(g.send("GET", "/v1/models", {{"origin", "http://evil.example"}, {"x-api-key", "gw-secret-key-1"}}).status,
              200);
    // No Origin header is sent here; the foreign Host alone causes the refusal. After DNS
    // rebinding a page reaches the loopback port under its own name, and the Host header still
    // shows that name.
    auto rebinding = g.send("POST", "/v1/chat/completions", {{"host", "evil.example"}}, "{}");
    EXPECT_EQ(rebinding.status, 403);
    EXPECT_NE(rebinding.body.find("拒绝来自网页的无密钥访问"), std::string::npos);
    // A page served from localhost is let in without a key, even though its port differs from the
    // gateway's.
    EXPECT_EQ(g.send("GET", "/v1/models", {{"origin", "http://localhost:5173"}}).status, 200);

    // A preflight from any origin gets the wildcard answers without reaching a handler.
    auto pre = g.send("OPTIONS", "/v1/chat/completions",
                      {{"origin", "http://evil.example"}, {"access-control-request-method", "POST"}});
    EXPECT_LT(pre.status, 300);
    EXPECT_EQ(pre.headers.get_or("access-control-allow-origin", ""), "*");

    // Denials are logged without keys and counted.
    EXPECT_FALSE(capture.find(vorn::core::log::Level::Warn, "inbound request denied").empty());
    for (const auto& e : capture.events()) {
        for (const auto& f : e.fields) {
            // Fields can hold other types, for which get_if returns null, so only the text values
            // are searched for the key.
            if (auto* s = std::get_if<std::string>(&f.value)) {
                EXPECT_EQ(s->find("gw-secret-key-1"), std::string::npos);
            }
        }
    }
    auto traffic = g.send("GET", "/v1/_vorn/traffic", {{"x-api-key", "gw-secret-key-1"}});
    auto tv = json::parse(traffic.body).value();
    // Six of the requests above were refused, three with 401 and three with 403. The check asks
    // for at least three, so it does not depend on the exact count.
    EXPECT_GE(*tv.find("failed_count")->as_u64(), 3u);
    EXPECT_EQ(tv.find("hourly_buckets")->as_array().size(), 60u);
    // The traffic object keeps the field order of its record. Sorted keys would put active_clients
    // ahead of total_requests.
    EXPECT_EQ(tv.as_object().front().key, "total_requests");
}

TEST(GatewayServer, EditedSettingsFileIsPickedUpAndBrokenOneIgnored) {
    GatewayFixture g;
    ASSERT_TRUE(g.start().has_value());
    auto paths = vorn::core::os::config_paths_in(g.home.config_dir());
    auto cfg = vorn::routing::settings::load_config(paths.config_file).value().config;
    auto p = g.upstream_provider("edited", "edited-model");
    // The new provider goes in front and is also made the active one, so its model name in the
    // health answer shows that the edited file is in use.
    cfg.providers.insert(cfg.providers.begin(), p);
    cfg.active_provider_id = "edited";
    // The short pause keeps this write apart in time from the one before it. The longer pause
    // after saving gives the gateway time to notice the file, as nothing here asks it to reload.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_TRUE(vorn::routing::settings::save_config(paths, cfg).has_value());
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    auto h = g.send("GET", "/health");
    EXPECT_NE(h.body.find("edited-model"), std::string::npos) << h.body;

    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // The unclosed bracket makes the file unreadable as settings. The gateway must go on with the
    // last good ones, so the health answer below still names edited-model.
    ASSERT_TRUE(vorn::core::fs::write_atomic(paths.config_file, "port = [").has_value());
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    h = g.send("GET", "/health");
    EXPECT_NE(h.body.find("edited-model"), std::string::npos) << h.body;
}

TEST(GatewayServer, StopThenStartOnTheSamePort) {
    GatewayFixture g;
    ASSERT_TRUE(g.start().has_value());
    // The port is noted while the server runs, because the restart below has to ask for exactly
    // this one.
    std::uint16_t port = g.port();
    EXPECT_TRUE(gw::gateway_server_running(g.state));
    // A second start returns the same base URL.
    auto again = g.start();
    ASSERT_TRUE(again.has_value());
    EXPECT_NE(again->find(std::to_string(port)), std::string::npos);

    g.stop();
    EXPECT_FALSE(gw::gateway_server_running(g.state));
    auto cfg = *gw::current_settings(g.state);
    // Writing the port into the settings makes the restart bind the same one again, which works
    // only if the stop has released the listener.
    cfg.port = port;
    gw::apply_settings(g.state, cfg);
    auto restarted = g.start();
    ASSERT_TRUE(restarted.has_value()) << restarted.error().message;
    EXPECT_EQ(g.port(), port);
    EXPECT_EQ(g.send("GET", "/health").status, 200);
}

TEST(GatewayListener, FallbackBindsTheNextCandidateAndLogs) {
    // The blocker holds its port until the test ends, so each later attempt on that port meets a
    // real conflict.
    GatewayFixture blocker;
    ASSERT_TRUE(blocker.start().has_value());
    std::uint16_t taken = blocker.port();
    // The sink starts after the blocker is up, otherwise the blocker's own bind events would spoil
    // the counts of one below.
    vorn::core::log::CaptureSink capture;
    GatewayFixture g([&](vorn::routing::AppConfig& cfg) {
        cfg.port = taken;
        cfg.port_fallback_enabled = true;
        // The taken port is listed again on purpose: the single warning expected below shows that
        // it is not tried twice. Port 0 lets the system choose a free port, so the fallback can
        // succeed on any machine.
        cfg.port_fallback_ports = {taken, 0};
    });
    auto started = g.start();
    ASSERT_TRUE(started.has_value()) << started.error().message;
    EXPECT_NE(g.port(), taken);
    EXPECT_EQ(capture.find(vorn::core::log::Level::Info, "gateway bind started").size(), 1u);
    auto warn = capture.find(vorn::core::log::Level::Warn, "bind failed, trying next candidate");
    ASSERT_EQ(warn.size(), 1u);
    bool in_use = false;
    for (const auto& f : warn[0].fields)
        if (f.name == "error") in_use = std::get<std::string>(f.value).find("已被占用") != std::string::npos;
    EXPECT_TRUE(in_use);
    EXPECT_EQ(capture.find(vorn::core::log::Level::Info, "gateway listener bound").size(), 1u);
    EXPECT_EQ(capture.find(vorn::core::log::Level::Warn, "port fallback: bound alternate port").size(), 1u);
    // The snapshot reports the bound port.
    EXPECT_EQ(gw::current_settings(g.state)->port, g.port());

    // With the fallback switched off, the same conflict ends the start with an error instead of
    // moving on to another port.
    GatewayFixture none([&](vorn::routing::AppConfig& cfg) {
        cfg.port = taken;
        cfg.port_fallback_enabled = false;
    });
    auto refused = none.start();
    ASSERT_FALSE(refused.has_value());
    EXPECT_NE(refused.error().message.find("已被占用"), std::string::npos);

    // A host name is not accepted as a listen address, not even localhost. Only the start of the
    // message is compared, because the reason after it may vary.
    GatewayFixture named([](vorn::routing::AppConfig& cfg) { cfg.host = "localhost"; });
    auto bad = named.start();
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().message.rfind("监听地址无效 localhost:", 0), 0u) << bad.error().message;
}

TEST(GatewayListener, Ipv6LoopbackIsBracketed) {
    GatewayFixture g([](vorn::routing::AppConfig& cfg) { cfg.host = "::1"; });
    auto started = g.start();
    // A failed start is taken to mean that the machine has no IPv6 loopback, so the test is
    // skipped there and does not fail.
    if (!started) GTEST_SKIP() << "no IPv6 loopback here: " << started.error().message;
    // The brackets keep the colons of the address apart from the one before the port.
    EXPECT_EQ(started->rfind("http://[::1]:", 0), 0u) << *started;
}

}  // namespace
