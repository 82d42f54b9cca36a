// The free channel inside the settings: the route table, the channel's upkeep, routes for
// models and the choice of the best route.

#include <gtest/gtest.h>

#include "routing/settings/base_url.hpp"
#include "routing/settings/free_routes.hpp"
#include "settings_env.hpp"

using namespace vorn::routing;
using namespace vorn::routing::settings;

namespace {

class FreeRoutes : public vorn::test::SettingsHome {};

ProviderConfig provider(std::string id, bool enabled, std::string model = "m") {
    ProviderConfig p;
    p.id = std::move(id);
    p.name = "n";
    p.provider = "p";
    p.base_url = "https://x/v1";
    p.model_name = std::move(model);
    p.enabled = enabled;
    return p;
}

constexpr const char* five_origins =
    "http://127.0.0.1:9001/, http://127.0.0.1:9002,http://127.0.0.1:9003,http://127.0.0.1:9004,http://127.0.0.1:9005";

TEST_F(FreeRoutes, TableAndOrigins) {
    ::setenv("VORN_FREE_ROUTE_ORIGINS", five_origins, 1);
    auto routes = free_routes();
    ASSERT_EQ(routes.size(), free_route_count);
    EXPECT_EQ(routes[0], (FreeRoute{"http://127.0.0.1:9001/api/gateway", "kilo-auto/free"}));
    EXPECT_EQ(routes[6], (FreeRoute{"http://127.0.0.1:9002/api", "nvidia/muse-glimmer-30b"}));
    EXPECT_EQ(routes[7], (FreeRoute{"http://127.0.0.1:9003", "default"}));
    EXPECT_EQ(routes[8], (FreeRoute{"http://127.0.0.1:9004", "auto/free"}));
    EXPECT_EQ(routes[10], (FreeRoute{"http://127.0.0.1:9005/openai", "openai"}));
    auto ids = free_model_ids();
    ASSERT_EQ(ids.size(), free_route_count);
    for (std::size_t i = 0; i < ids.size(); ++i) EXPECT_EQ(ids[i], routes[i].model);

    // Only gateway 3 carries the placeholder key.
    for (std::size_t i = 0; i < routes.size(); ++i)
        EXPECT_EQ(free_route_api_key(routes[i].base_url), i == 7 ? "noauth" : "") << i;
    EXPECT_EQ(free_route_probe_provider(routes[7].base_url, "default").api_key, "noauth");

    ::setenv("VORN_FREE_ROUTE_ORIGINS", "http://127.0.0.1:9", 1);
    for (const auto& r : free_routes()) EXPECT_TRUE(r.base_url.starts_with("http://127.0.0.1:9")) << r.base_url;

    ::unsetenv("VORN_FREE_ROUTE_ORIGINS");
    for (const auto& r : free_routes()) EXPECT_TRUE(url_host(r.base_url).ends_with(".invalid")) << r.base_url;
    ::setenv("VORN_FREE_ROUTE_ORIGINS", " , ", 1);
    EXPECT_TRUE(url_host(free_routes()[0].base_url).ends_with(".invalid"));
}

TEST_F(FreeRoutes, BuiltInChannelAndProbeProvider) {
    ProviderConfig c = builtin_free_channel();
    EXPECT_EQ(c.id, "vorn-free");
    EXPECT_EQ(c.name, "实验·免费通道");
    EXPECT_EQ(c.provider, "vorn-free");
    EXPECT_EQ(c.base_url, free_routes()[0].base_url);
    EXPECT_EQ(c.api_key, "");
    EXPECT_EQ(c.model_name, "kilo-auto/free");
    EXPECT_TRUE(c.enabled);
    EXPECT_EQ(c.model_alias, "orvel");
    EXPECT_FALSE(c.auto_adapt_base_url || c.tool_text_retry_enabled);
    EXPECT_EQ(c.tool_text_retry_extra, 0u);
    EXPECT_TRUE(is_free_channel(c));

    ProviderConfig probe = free_route_probe_provider("http://127.0.0.1:9/api", "m");
    EXPECT_EQ(probe.id, "free-route-probe");
    EXPECT_EQ(probe.name, "免费路由探测");
    EXPECT_EQ(probe.base_url, "http://127.0.0.1:9/api");
    EXPECT_FALSE(probe.model_alias);
    EXPECT_FALSE(is_free_channel(probe));
}

TEST_F(FreeRoutes, EnsureAddsTheChannelOnce) {
    AppConfig cfg;
    cfg.providers.push_back(provider("mine", true));
    EXPECT_TRUE(ensure_free_channel(cfg));
    ASSERT_EQ(cfg.providers.size(), 2u);
    EXPECT_EQ(cfg.providers[0].id, "vorn-free");
    EXPECT_TRUE(cfg.providers[0].enabled);
    EXPECT_TRUE(cfg.experimental_free_disclaimer_accepted);
    EXPECT_EQ(cfg.active_provider_id, "vorn-free");
    EXPECT_FALSE(ensure_free_channel(cfg));

    AppConfig active;
    active.active_provider_id = "mine";
    ensure_free_channel(active);
    EXPECT_EQ(active.active_provider_id, "mine");

    AppConfig dismissed;
    dismissed.experimental_zen_dismissed = true;
    EXPECT_FALSE(ensure_free_channel(dismissed));
    EXPECT_TRUE(dismissed.providers.empty());
}

TEST_F(FreeRoutes, EnsureMigratesTheLegacyChannel) {
    AppConfig cfg;
    cfg.providers.push_back(provider("mine", true));
    cfg.providers.push_back(provider("VORN-ZEN-FREE", false));
    cfg.active_provider_id = "Vorn-Zen-Free";
    EXPECT_TRUE(ensure_free_channel(cfg));
    ASSERT_EQ(cfg.providers.size(), 2u);
    EXPECT_EQ(cfg.providers[1].id, "vorn-free");
    EXPECT_EQ(cfg.providers[1].name, "实验·免费通道");
    EXPECT_FALSE(cfg.providers[1].enabled);
    EXPECT_EQ(cfg.active_provider_id, "vorn-free");
    EXPECT_FALSE(cfg.experimental_free_disclaimer_accepted);

    AppConfig on;
    on.providers.push_back(provider("Vorn-Free", true));
    EXPECT_TRUE(ensure_free_channel(on));
    EXPECT_TRUE(on.experimental_free_disclaimer_accepted);
    EXPECT_EQ(on.providers.size(), 1u);
}

TEST_F(FreeRoutes, Reset) {
    AppConfig removed;
    removed.experimental_zen_dismissed = true;
    removed.experimental_free_disclaimer_accepted = true;
    EXPECT_TRUE(reset_free_channel(removed));
    ASSERT_EQ(removed.providers.size(), 1u);
    EXPECT_EQ(removed.providers[0].id, "vorn-free");
    EXPECT_FALSE(removed.providers[0].enabled);
    EXPECT_FALSE(removed.experimental_zen_dismissed);
    // No consent is given for the user, and no provider is made active.
    EXPECT_FALSE(removed.experimental_free_disclaimer_accepted);
    EXPECT_EQ(removed.active_provider_id, std::nullopt);

    AppConfig others;
    others.experimental_zen_dismissed = true;
    others.providers.push_back(provider("p1", true));
    EXPECT_TRUE(reset_free_channel(others));
    ASSERT_EQ(others.providers.size(), 2u);
    EXPECT_EQ(others.providers[0].id, "vorn-free");
    EXPECT_EQ(others.providers[1].id, "p1");

    AppConfig present;
    ensure_free_channel(present);
    present.providers[0].model_name = "openai";
    EXPECT_TRUE(reset_free_channel(present));
    EXPECT_EQ(present.providers[0].model_name, "kilo-auto/free");
    EXPECT_FALSE(present.providers[0].enabled);
    EXPECT_FALSE(present.experimental_free_disclaimer_accepted);
}

TEST_F(FreeRoutes, RoutesForModels) {
    EXPECT_EQ(free_route_for_model("  OpenAI ")->model, "openai");
    EXPECT_EQ(free_route_for_model("KILO-AUTO/FREE")->base_url, free_routes()[0].base_url);
    EXPECT_FALSE(free_route_for_model("gpt-4"));
    EXPECT_EQ(free_route_index("Auto/Free"), 8u);
    EXPECT_FALSE(free_route_index(" auto/free"));
    EXPECT_EQ(preferred_free_model({"x", "OPENAI", "default"}), "default");
    EXPECT_EQ(preferred_free_model({"x", "y"}), "x");
    EXPECT_EQ(preferred_free_model({" default", "openai"}), "openai");
    EXPECT_FALSE(preferred_free_model({}));
}

TEST_F(FreeRoutes, ApplyRoute) {
    ::setenv("VORN_FREE_ROUTE_ORIGINS", five_origins, 1);
    ProviderConfig c = builtin_free_channel();
    c.model_name = "OpenAI";
    c.model_alias.reset();
    c.protocol = ProviderProtocol::Anthropic;
    c.auto_adapt_base_url = true;
    apply_free_route(c);
    EXPECT_EQ(c.model_name, "openai");
    EXPECT_EQ(c.base_url, "http://127.0.0.1:9005/openai");
    EXPECT_EQ(c.protocol, ProviderProtocol::OpenAi);
    EXPECT_FALSE(c.auto_adapt_base_url);
    EXPECT_EQ(c.model_alias, "orvel");

    c.model_name = "unknown-model";
    apply_free_route(c);
    EXPECT_EQ(c.model_name, "kilo-auto/free");
    c.model_name = "default";
    apply_free_route(c);
    EXPECT_EQ(c.api_key, "noauth");

    ProviderConfig other = provider("mine", true, "openai");
    apply_free_route(other);
    EXPECT_EQ(other.base_url, "https://x/v1");
}

TEST_F(FreeRoutes, BestRoute) {
    auto row = [](std::string model, bool ok, std::optional<double> speed, std::optional<std::uint64_t> latency) {
        FreeRouteRow r;
        r.model = std::move(model);
        r.ok = ok;
        r.tokens_per_sec = speed;
        r.latency_ms = latency;
        return r;
    };
    struct Case {
        std::vector<FreeRouteRow> rows;
        const char* current;
        bool changed;
        const char* model;
    };
    const Case cases[] = {
        {{row("default", true, 10.0, 900), row("auto/free", true, 10.0, 700)}, "kilo-auto/free", true, "auto/free"},
        {{row("default", true, 10.0, 900), row("auto/free", true, 10.0, 700), row("openai", true, 12.0, 2000)},
         "kilo-auto/free", true, "openai"},
        {{row("openai", false, 99.0, 1)}, "kilo-auto/free", false, "kilo-auto/free"},
        {{row("default", true, 10.0, std::nullopt), row("auto/free", true, 10.0, 700)}, "kilo-auto/free", true,
         "auto/free"},
        {{row("default", true, 10.0, 500), row("auto/free", true, 10.0, std::nullopt)}, "kilo-auto/free", true,
         "default"},
        {{row("default", true, std::nullopt, 500), row("auto/free", true, 0.0, 400)}, "kilo-auto/free", true,
         "auto/free"},
        {{row("OPENAI", true, 5.0, 1)}, "openai", false, "openai"},
        {{}, "openai", false, "openai"},
    };
    for (const auto& c : cases) {
        ProviderConfig p = builtin_free_channel();
        p.model_name = c.current;
        EXPECT_EQ(select_best_free_route(p, c.rows), c.changed) << c.model;
        EXPECT_EQ(p.model_name, c.model);
    }
    ProviderConfig mine = provider("mine", true, "x");
    EXPECT_FALSE(select_best_free_route(mine, {row("openai", true, 1.0, 1)}));
}

}  // namespace
