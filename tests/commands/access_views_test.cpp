// The local-access views of the settings pages, with the LAN addresses given.

#include <gtest/gtest.h>

#include "commands/access_views.hpp"

namespace commands = vorn::commands;
using vorn::routing::AppConfig;

namespace {

vorn::routing::ProviderConfig provider(std::string id, std::string name, std::optional<std::string> alias,
                                       bool enabled = true) {
    vorn::routing::ProviderConfig p;
    p.id = std::move(id);
    p.name = std::move(name);
    p.model_alias = std::move(alias);
    p.enabled = enabled;
    return p;
}

TEST(AccessViews, WebUi) {
    struct Case {
        bool enabled, lan;
        std::vector<std::string> addresses;
    };
    const std::vector<std::string> lan{"192.168.1.5", "10.0.0.2"};
    const Case cases[] = {
        {false, true, {}},
        {true, false, {"http://127.0.0.1:8788"}},
        {true, true, {"http://127.0.0.1:8788", "http://192.168.1.5:8788", "http://10.0.0.2:8788"}},
    };
    for (const auto& c : cases) {
        AppConfig cfg = AppConfig::defaults();
        cfg.webui_enabled = c.enabled;
        cfg.allow_lan_access = c.lan;
        const auto view = commands::webui_settings_view(cfg, lan);
        EXPECT_EQ(view.enabled, c.enabled);
        EXPECT_EQ(view.port, 8788);
        EXPECT_EQ(view.lan_addresses, c.addresses) << c.enabled << c.lan;
    }
}

TEST(AccessViews, LanShare) {
    AppConfig cfg = AppConfig::defaults();
    cfg.port = 9000;
    cfg.gateway_client_api_key = "vorn-key";
    cfg.providers = {provider("p1", "One", "  fast  "), provider("p2", "Two", std::nullopt)};

    cfg.allow_lan_access = false;
    auto off = commands::lan_share_info(cfg, {"192.168.1.5"});
    EXPECT_FALSE(off.enabled);
    EXPECT_TRUE(off.hosts.empty());
    EXPECT_EQ(off.copy_text, "");
    EXPECT_EQ(off.api_key, "vorn-key");

    cfg.allow_lan_access = true;
    auto none = commands::lan_share_info(cfg, {});
    EXPECT_TRUE(none.enabled);
    EXPECT_TRUE(none.hosts.empty() && none.openai_bases.empty() && none.anthropic_bases.empty());
    EXPECT_EQ(none.copy_text, "");

    struct Case {
        std::optional<std::string> active;
        const char* model;
    };
    const Case cases[] = {{"p1", "fast"}, {"p2", "orvel"}, {std::nullopt, ""}, {"gone", ""}};
    for (const auto& c : cases) {
        cfg.active_provider_id = c.active;
        auto info = commands::lan_share_info(cfg, {"192.168.1.5", "10.0.0.2"});
        EXPECT_EQ(info.model_id, c.model);
        EXPECT_EQ(info.hosts, (std::vector<std::string>{"192.168.1.5", "10.0.0.2"}));
        EXPECT_EQ(info.openai_bases, (std::vector<std::string>{"http://192.168.1.5:9000/v1", "http://10.0.0.2:9000/v1"}));
        EXPECT_EQ(info.anthropic_bases, (std::vector<std::string>{"http://192.168.1.5:9000", "http://10.0.0.2:9000"}));
        EXPECT_EQ(info.copy_text, std::string("OpenAI Base: http://192.168.1.5:9000/v1\n"
                                              "Anthropic Base: http://192.168.1.5:9000\n"
                                              "OpenAI Base: http://10.0.0.2:9000/v1\n"
                                              "Anthropic Base: http://10.0.0.2:9000\n"
                                              "API Key: vorn-key\n"
                                              "Model: ") +
                                      c.model);
    }
}

TEST(AccessViews, LocalAccess) {
    AppConfig cfg = AppConfig::defaults();
    cfg.port = 9000;
    cfg.providers = {provider("p1", "First A", "a"), provider("p2", "Second A", "a"), provider("p3", "Plain", std::nullopt),
                     provider("p4", "Off", "b", false)};
    const std::vector<std::string> lan{"203.0.113.9", "192.168.1.5"};

    struct Case {
        const char* host;
        bool lan;
        const char* listen;
        const char* lan_host;
    };
    const Case cases[] = {
        {"localhost", false, "localhost", "127.0.0.1"},
        {"localhost", true, "0.0.0.0", "192.168.1.5"},
        {"", false, "127.0.0.1", "127.0.0.1"},
        {"10.1.1.1", false, "10.1.1.1", "192.168.1.5"},
    };
    for (const auto& c : cases) {
        cfg.host = c.host;
        cfg.allow_lan_access = c.lan;
        auto info = commands::local_access_info(cfg, lan);
        EXPECT_EQ(info.host, c.listen);
        EXPECT_EQ(info.lan_host, c.lan_host);
        EXPECT_EQ(info.models_url, "http://" + std::string(c.lan_host) + ":9000/v1/models");
        const std::string base = "http://" + std::string(c.lan_host) + ":9000/v1";
        ASSERT_EQ(info.entries.size(), 2u);
        EXPECT_EQ(info.entries[0].label, "orvel");
        EXPECT_EQ(info.entries[0].model_id, "orvel");
        EXPECT_EQ(info.entries[1].label, "First A");
        EXPECT_EQ(info.entries[1].model_id, "a");
        EXPECT_EQ(info.entries[1].base_url, base);
    }
    cfg.host = "10.1.1.1";
    EXPECT_EQ(commands::local_access_info(cfg, {}).lan_host, "127.0.0.1");
}

}  // namespace
