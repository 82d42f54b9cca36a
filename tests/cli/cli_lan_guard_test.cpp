// The listen-address overrides of `serve` and the client key rule for exposed binds.

#include <gtest/gtest.h>

#include "core/text/text.hpp"

#include "cli/lan_guard.hpp"
#include "routing/settings/address.hpp"

namespace vorn::cli {
namespace {

TEST(CliLanGuard, LoopbackHosts) {
    using routing::settings::is_loopback_host;
    for (const char* h : {"", "  ", "::1", "[::1]", "127.0.0.1", "localhost", " LocalHost ", "\t127.0.0.1\n"})
        EXPECT_TRUE(is_loopback_host(h)) << h;
    for (const char* h : {"0.0.0.0", "127.0.0.2", "192.168.1.5", "::", "localhost.localdomain"})
        EXPECT_FALSE(is_loopback_host(h)) << h;
}

TEST(CliLanGuard, GeneratedKeysHaveTheirForm) {
    std::string a = generate_client_key(), b = generate_client_key();
    ASSERT_EQ(a.size(), 37u);
    EXPECT_TRUE(a.starts_with("vorn-"));
    EXPECT_EQ(a.find_first_not_of("0123456789abcdef", 5), std::string::npos) << a;
    EXPECT_NE(a, b);
}

command::Serve serve(std::optional<std::string> host, bool lan) {
    command::Serve s;
    s.host = std::move(host);
    s.lan = lan;
    return s;
}

TEST(CliLanGuard, OverridesAndTheKeyRule) {
    struct Case {
        std::string stored_host;
        std::string stored_key;
        command::Serve options;
        std::string bind_host;
        bool exposed;
        bool generates;
    };
    const std::vector<Case> cases = {
        {"127.0.0.1", "mint-proxy-tok", {}, "127.0.0.1", false, false},
        {"127.0.0.1", "", {}, "127.0.0.1", false, false},
        {"", "", {}, "127.0.0.1", false, false},
        {"127.0.0.1", "mint-proxy-tok", serve(std::nullopt, true), "0.0.0.0", true, true},
        {"127.0.0.1", "  mint-proxy-tok ", serve(std::nullopt, true), "0.0.0.0", true, true},
        {"127.0.0.1", "   ", serve(std::nullopt, true), "0.0.0.0", true, true},
        {"127.0.0.1", "my-own-key", serve(std::nullopt, true), "0.0.0.0", true, false},
        {"127.0.0.1", "", serve("192.168.1.5", false), "192.168.1.5", true, true},
        {"192.168.1.5", "k", serve("localhost", false), "localhost", false, false},
        {"0.0.0.0", "mint-proxy-tok", {}, "0.0.0.0", true, true},
        {"127.0.0.1", "mint-proxy-tok", serve("::1", false), "::1", false, false},
    };
    for (const Case& c : cases) {
        routing::AppConfig cfg;
        cfg.host = c.stored_host;
        cfg.gateway_client_api_key = c.stored_key;
        LanGuard g = apply_serve_overrides(cfg, c.options);
        std::string what = c.stored_host + "|" + c.stored_key + "|" + c.options.host.value_or("-");
        EXPECT_EQ(g.bind_host, c.bind_host) << what;
        EXPECT_EQ(g.exposed, c.exposed) << what;
        EXPECT_EQ(g.generated.has_value(), c.generates) << what;
        if (c.generates) {
            EXPECT_EQ(cfg.gateway_client_api_key, *g.generated);
            EXPECT_EQ(g.generated->size(), 37u);
        } else {
            EXPECT_EQ(cfg.gateway_client_api_key, c.stored_key) << what;
        }
        EXPECT_EQ(lan_notice_lines(g).size(), !c.exposed ? 0u : (c.generates ? 3u : 1u)) << what;
    }
}

TEST(CliLanGuard, PortAndLanOverridesAreStoredAsGiven) {
    routing::AppConfig cfg;
    cfg.allow_lan_access = true;
    command::Serve options = serve(" 10.0.0.2 ", false);
    options.port = 18000;
    apply_serve_overrides(cfg, options);
    EXPECT_EQ(cfg.host, " 10.0.0.2 ");
    EXPECT_EQ(cfg.port, 18000);
    EXPECT_TRUE(cfg.allow_lan_access) << "serve never turns LAN access off";
    // A loopback --host under LAN access binds every interface, and the notice says why and how
    // to turn LAN access off.
    for (const char* host : {"127.0.0.1", " localhost ", "::1"}) {
        SCOPED_TRACE(host);
        LanGuard g = apply_serve_overrides(cfg, serve(host, false));
        EXPECT_EQ(g.bind_host, "0.0.0.0");
        ASSERT_TRUE(g.loopback_overridden.has_value());
        const auto lines = lan_notice_lines(g);
        ASSERT_FALSE(lines.empty());
        EXPECT_NE(lines.front().find("allow_lan_access = false"), std::string::npos) << lines.front();
        EXPECT_NE(lines.front().find("--host " + std::string(core::text::trim(host))), std::string::npos) << lines.front();
    }
    cfg.allow_lan_access = false;
    EXPECT_FALSE(apply_serve_overrides(cfg, serve("10.0.0.2", false)).loopback_overridden.has_value());
    // Port 0 is any free port for one run, no port to store.
    options.port = 0;
    apply_serve_overrides(cfg, options);
    EXPECT_EQ(cfg.port, 18000);
}

TEST(CliLanGuard, APrimaryClientKeyHoldingTheBuiltInKeyTakesTheGatewayKey) {
    auto key = [](std::string id, std::string text, bool primary) {
        routing::ClientKey k;
        k.id = std::move(id);
        k.key = std::move(text);
        k.primary = primary;
        return k;
    };
    std::vector<routing::ClientKey> keys{key("local", " mint-proxy-tok ", true), key("other", "mint-proxy-tok", false),
                                         key("mine", "team-key", true)};
    EXPECT_TRUE(rekey_builtin_primary(keys, "vorn-new"));
    EXPECT_EQ(keys[0].key, "vorn-new");
    EXPECT_EQ(keys[1].key, "mint-proxy-tok") << "only primary keys follow the gateway key";
    EXPECT_EQ(keys[2].key, "team-key");
    EXPECT_FALSE(rekey_builtin_primary(keys, "vorn-new"));
}

TEST(CliLanGuard, NoticeLines) {
    LanGuard generated{"0.0.0.0", true, "vorn-0123456789abcdef0123456789abcdef", std::nullopt};
    EXPECT_EQ(lan_notice_lines(generated),
              (std::vector<std::string>{
                  "info: 局域网/服务器模式已启用（bind=0.0.0.0）；已自动生成强客户端密钥并写入配置，请妥善保管并分发给内网员工：",
                  "      gateway_client_api_key = vorn-0123456789abcdef0123456789abcdef",
                  "      内网客户端必须携带 Authorization: Bearer <该密钥> 或 x-api-key"}));
    LanGuard kept{"192.168.1.5", true, std::nullopt, std::nullopt};
    EXPECT_EQ(lan_notice_lines(kept),
              (std::vector<std::string>{"info: LAN/server 模式已启用（bind=192.168.1.5）；局域网客户端必须带 "
                                        "Authorization: Bearer <gateway_client_api_key> 或 x-api-key"}));
}

}  // namespace
}  // namespace vorn::cli
