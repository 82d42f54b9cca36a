// update_gateway_settings as the settings page calls it: checks before changes, the primary
// client key, the LAN key rule, the save, and the restarts of the gateway and the web
// interface.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include "commands/command_fixture.hpp"
#include "commands/gateway_lifecycle.hpp"
#include "commands/gateway_ops.hpp"
#include "core/fs/files.hpp"
#include "routing/stores/client_key_store.hpp"
#include "routing/settings/config_file.hpp"
#include "core/log/capture.hpp"
#include "gateway/server/server.hpp"
#include "gateway/server/state.hpp"
#include "re2/re2.h"

namespace vorn::test {
namespace {

constexpr std::string_view provider_key = "sk-provider-secret-7f3a9c1d";

void with_provider(routing::AppConfig& cfg) {
    routing::ProviderConfig p;
    p.id = "p1";
    p.name = "Prov";
    p.provider = "custom";
    p.base_url = "http://127.0.0.1:9";
    p.api_key = std::string(provider_key);
    p.model_name = "m";
    p.enabled = true;
    cfg.providers.push_back(p);
    cfg.active_provider_id = "p1";
}

std::string all_text(const core::log::CaptureSink& sink) {
    std::string out;
    for (const auto& e : sink.events()) {
        out += e.message + "\n";
        for (const auto& f : e.fields)
            if (const auto* s = std::get_if<std::string>(&f.value)) out += f.name + "=" + *s + "\n";
    }
    return out;
}

std::string member(const std::string& answer_json, std::string_view key) {
    auto v = core::json::parse(answer_json);
    if (!v) return "<not json>";
    const auto* m = v->find(key);
    return m ? core::json::write(*m) : "<absent>";
}

std::int64_t mtime_ns(const std::filesystem::path& p) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) return -1;
    return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
}

TEST(UpdateGatewaySettings, ValuesAreNormalisedAndSaved) {
    core::log::CaptureSink logs;
    CommandFixture f(with_provider);
    struct Case {
        const char* input;
        const char* key;
        const char* expected;
    };
    const Case cases[] = {
        {R"({"portFallbackPorts":[0,9000,8000,9000]})", "port_fallback_ports", "[8000,9000]"},
        {R"({"portFallbackPorts":[0,0]})", "port_fallback_ports", "[9878,18887,28887]"},
        {R"({"portFallbackPorts":[]})", "port_fallback_ports", "[9878,18887,28887]"},
        {R"({"experimentalFreeIdleProbeIntervalSecs":10})", "experimental_free_idle_probe_interval_secs", "300"},
        {R"({"experimentalFreeIdleProbeIntervalSecs":301})", "experimental_free_idle_probe_interval_secs", "301"},
        {R"({"upstreamRetryBudgetMs":5000})", "upstream_retry_budget_ms", "5000"},
        {R"({"upstreamRetryBudgetMs":0})", "upstream_retry_budget_ms", "<absent>"},
        {R"({"upstreamRetrySingleMs":null})", "upstream_retry_single_ms", "<absent>"},
        {R"({"anthropicAccessMode":"open_ai"})", "anthropic_access_mode", "\"openai\""},
        {R"({"gatewayWatchdogEnabled":false,"portFallbackEnabled":true})", "port_fallback_enabled", "true"},
        {"{}", "gateway_watchdog_enabled", "false"},
    };
    for (const auto& c : cases) {
        std::string answer = f.answer("update_gateway_settings", std::string(R"({"input":)") + c.input + "}");
        EXPECT_EQ(member(answer, c.key), c.expected) << c.input;
        // The page form masks the provider's key.
        EXPECT_EQ(answer.find(provider_key), std::string::npos) << c.input;
        // What was answered is what was saved.
        auto stored = routing::settings::load_or_create_config(vorn::core::os::config_paths_in(f.app.config_dir));
        ASSERT_TRUE(stored.has_value());
        EXPECT_EQ(core::json::write(routing::settings_page_value(stored->config)), answer) << c.input;
    }
    EXPECT_EQ(f.answer("update_gateway_settings", R"({"input":{"anthropicAccessMode":"claude"}})").rfind(
                  "error: 命令 update_gateway_settings 的参数 input 无效：unknown variant `claude`", 0),
              0u);
    EXPECT_EQ(all_text(logs).find(provider_key), std::string::npos);
}

TEST(UpdateGatewaySettings, ARefusedCallChangesNothing) {
    CommandFixture f(with_provider);
    const routing::AppConfig before = f.app.config_copy();
    const std::string file_before = *core::fs::read_file(f.app.config_file);
    const struct {
        const char* input;
        const char* error;
    } cases[] = {
        {R"({"allowLanAccess":true,"port":0})", "error: 端口不能为 0"},
        {R"({"portFallbackEnabled":true,"gatewayClientApiKey":"   "})", "error: 网关 API Key 不能为空"},
        {R"({"allowLanAccess":true,"gatewayClientApiKey":"\u3000\t"})", "error: 网关 API Key 不能为空"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(f.answer("update_gateway_settings", std::string(R"({"input":)") + c.input + "}"), c.error);
        EXPECT_EQ(f.app.config_copy(), before) << c.input;
        EXPECT_EQ(*gateway::current_settings(f.app.gateway), before) << c.input;
        EXPECT_EQ(*core::fs::read_file(f.app.config_file), file_before) << c.input;
    }
}

TEST(UpdateGatewaySettings, ThePrimaryClientKeyFollowsTheGatewayKey) {
    CommandFixture f;
    const auto keys_file = f.app.config_dir / "client-keys.json";
    auto primary = [&] {
        for (const auto& k : gateway::client_keys_snapshot(f.app.gateway).keys)
            if (k.primary) return k;
        return routing::ClientKey{};
    };
    std::string answer = f.answer("update_gateway_settings", R"({"input":{"gatewayClientApiKey":"  k  "}})");
    EXPECT_EQ(member(answer, "gateway_client_api_key"), "\"k\"");
    EXPECT_EQ(f.app.config_copy().gateway_client_api_key, "k");
    EXPECT_EQ(primary().key, "k");
    EXPECT_EQ(primary().id, "local");
    EXPECT_EQ(primary().name, "默认");
    auto stored = routing::load_client_keys(f.app.config_dir);
    ASSERT_EQ(stored.keys.size(), 1u);
    EXPECT_EQ(stored.keys[0].key, "k");

    // The same key again: the list is not written.
    const auto written_at = mtime_ns(keys_file);
    const std::string bytes = *core::fs::read_file(keys_file);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_TRUE(f.invoke("update_gateway_settings", R"({"input":{"gatewayClientApiKey":"k"}})").has_value());
    EXPECT_EQ(mtime_ns(keys_file), written_at);
    EXPECT_EQ(*core::fs::read_file(keys_file), bytes);

    // A key the list cannot be written for: the error text, and nothing else changed.
    ASSERT_TRUE(core::fs::remove_file(keys_file).has_value());
    ASSERT_TRUE(core::fs::create_folders(keys_file).has_value());  // a folder where the file goes
    auto refused = f.invoke("update_gateway_settings", R"({"input":{"gatewayClientApiKey":"k2","port":1}})");
    EXPECT_FALSE(refused.has_value());
    EXPECT_EQ(f.app.config_copy().gateway_client_api_key, "k");
    EXPECT_EQ(f.app.config_copy().port, 0);
    EXPECT_EQ(primary().key, "k");
}

TEST(UpdateGatewaySettings, TurningLanOnReplacesTheBuiltInKey) {
    CommandFixture f;
    ASSERT_EQ(f.app.config_copy().gateway_client_api_key, "mint-proxy-tok");
    std::string answer = f.answer("update_gateway_settings", R"({"input":{"allowLanAccess":true}})");
    std::string key = f.app.config_copy().gateway_client_api_key;
    EXPECT_TRUE(RE2::FullMatch(key, "vorn-[0-9a-f]{32}")) << key;
    EXPECT_EQ(member(answer, "gateway_client_api_key"), "\"" + key + "\"");
    auto stored = routing::settings::load_or_create_config(vorn::core::os::config_paths_in(f.app.config_dir));
    EXPECT_EQ(stored->config.gateway_client_api_key, key);
    EXPECT_TRUE(stored->config.allow_lan_access);
    bool rekeyed = false;
    for (const auto& k : routing::load_client_keys(f.app.config_dir).keys)
        if (k.primary) rekeyed = k.key == key;
    EXPECT_TRUE(rekeyed);

    // Giving the built-in key back while LAN access stays on is not allowed either.
    std::string again = f.answer("update_gateway_settings", R"({"input":{"gatewayClientApiKey":"mint-proxy-tok"}})");
    std::string second = f.app.config_copy().gateway_client_api_key;
    EXPECT_TRUE(RE2::FullMatch(second, "vorn-[0-9a-f]{32}")) << second;
    EXPECT_NE(second, key);

    // A strong key of the user's own stays.
    f.answer("update_gateway_settings", R"({"input":{"gatewayClientApiKey":"team-key-of-mine"}})");
    EXPECT_EQ(f.app.config_copy().gateway_client_api_key, "team-key-of-mine");
}

TEST(UpdateGatewaySettings, APortChangeMovesTheRunningGateway) {
    const std::uint16_t first = free_port();
    CommandFixture f([&](routing::AppConfig& c) { c.port = first; });
    ASSERT_EQ(f.answer("start_gateway"), "\"http://127.0.0.1:" + std::to_string(first) + "\"");
    const std::uint16_t second = free_port();
    auto moved = f.invoke("update_gateway_settings", R"({"input":{"port":)" + std::to_string(second) + "}}");
    ASSERT_TRUE(moved.has_value()) << moved.error();
    EXPECT_TRUE(gateway::gateway_server_running(f.app.gateway));
    auto health = [&](std::uint16_t port) {
        return f.runtime.block_on(commands::gateway_health(f.app, "127.0.0.1", port));
    };
    EXPECT_TRUE(health(second));
    EXPECT_FALSE(health(first));

    // A port taken by another listener: the text of the failed start; saved, and stopped.
    PortHolder taken;
    auto failed = f.invoke("update_gateway_settings", R"({"input":{"port":)" + std::to_string(taken.port()) + "}}");
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().rfind("启动网关失败：", 0), 0u) << failed.error();
    EXPECT_FALSE(gateway::gateway_server_running(f.app.gateway));
    auto stored = routing::settings::load_or_create_config(vorn::core::os::config_paths_in(f.app.config_dir));
    EXPECT_EQ(stored->config.port, taken.port());

    // Stopped: a port change only saves.
    const std::uint16_t third = free_port();
    ASSERT_TRUE(f.invoke("update_gateway_settings", R"({"input":{"port":)" + std::to_string(third) + "}}").has_value());
    EXPECT_FALSE(gateway::gateway_server_running(f.app.gateway));
}

TEST(UpdateGatewaySettings, ALanChangeRestartsTheWebInterfaceOnTheDesktopOnly) {
    const std::uint16_t web_port = free_port();
    CommandFixture f([&](routing::AppConfig& c) {
        c.webui_enabled = true;
        c.webui_port = web_port;
    });
    core::log::CaptureSink logs;
    auto host = std::make_shared<RecordingHost>(f.app);
    auto first = f.runtime.block_on(host->start_web_ui(web_port));
    ASSERT_TRUE(first.has_value());
    commands::put_web_ui(f.app, std::move(*first));
    ASSERT_EQ(commands::web_ui_address(f.app), "127.0.0.1:" + std::to_string(web_port));

    // From the web interface (no host): the web interface is left as it is.
    ASSERT_TRUE(f.invoke("update_gateway_settings", R"({"input":{"allowLanAccess":true}})").has_value());
    EXPECT_EQ(commands::web_ui_address(f.app), "127.0.0.1:" + std::to_string(web_port));
    EXPECT_EQ(host->starts.load(), 1);

    // From the desktop: stopped and started again on the new bind address, the same port.
    ASSERT_TRUE(f.invoke("update_gateway_settings", R"({"input":{"allowLanAccess":false}})", host).has_value());
    ASSERT_TRUE(f.invoke("update_gateway_settings", R"({"input":{"allowLanAccess":true}})", host).has_value());
    EXPECT_EQ(host->starts.load(), 3);
    EXPECT_EQ(commands::web_ui_address(f.app), "0.0.0.0:" + std::to_string(web_port));
    EXPECT_EQ(logs.find(core::log::Level::Info, "WebUI 已按新的局域网设置重启").size(), 2u);

    // An unchanged switch restarts nothing.
    ASSERT_TRUE(f.invoke("update_gateway_settings", R"({"input":{"allowLanAccess":true}})", host).has_value());
    EXPECT_EQ(host->starts.load(), 3);

    // With the web interface switched off, the running one is stopped and not started again.
    f.app.config->update([](routing::AppConfig& c) { c.webui_enabled = false; });
    ASSERT_TRUE(f.invoke("update_gateway_settings", R"({"input":{"allowLanAccess":false}})", host).has_value());
    EXPECT_EQ(commands::web_ui_address(f.app), std::nullopt);
    EXPECT_EQ(host->starts.load(), 3);

    // A failed start is logged; the command still succeeds.
    f.app.config->update([](routing::AppConfig& c) { c.webui_enabled = true; });
    PortHolder busy(0);
    f.app.config->update([&](routing::AppConfig& c) { c.webui_port = busy.port(); });
    ASSERT_TRUE(f.invoke("update_gateway_settings", R"({"input":{"allowLanAccess":true}})", host).has_value());
    EXPECT_EQ(logs.find(core::log::Level::Warn, "局域网开关切换后重启 WebUI 失败").size(), 1u);
    EXPECT_EQ(commands::web_ui_address(f.app), std::nullopt);
}

}  // namespace
}  // namespace vorn::test
