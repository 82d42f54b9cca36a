// The settings record: required keys, defaults, enum spellings, the TOML layout and the page
// form.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/json/write.hpp"
#include "core/record/record.hpp"
#include "routing/records/settings_schema.hpp"

namespace rec = vorn::core::record;
namespace json = vorn::core::json;
using namespace vorn::routing;
using ::testing::HasSubstr;
using ::testing::StartsWith;

namespace {

constexpr const char* minimal =
    "host = \"127.0.0.1\"\nport = 8787\nfailover_enabled = true\nproviders = []\nautostart = false\n";

std::vector<std::string> keys_of(const json::Value& v) {
    std::vector<std::string> keys;
    for (const auto& m : v.as_object()) keys.push_back(m.key);
    return keys;
}

// The keys the record's schema writes for `r`, in the schema's order: every field but those its
// schema leaves out for the value they hold.
template <class T>
std::vector<std::string> schema_keys(const T& r) {
    std::vector<std::string> keys;
    rec::detail::each_field<T>([&](const auto& f, std::size_t) {
        if (!f.skip || !f.skip(r.*(f.member))) keys.emplace_back(f.key);
        return true;
    });
    return keys;
}

// Top-level plain keys of a TOML text, in file order (lines before the first table header).
std::vector<std::string> plain_keys(const std::string& text) {
    std::vector<std::string> keys;
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t end = text.find('\n', pos);
        std::string line = text.substr(pos, end - pos);
        if (line.starts_with("[")) break;
        if (auto eq = line.find(" = "); eq != std::string::npos) keys.push_back(line.substr(0, eq));
        if (end == std::string::npos) break;
        pos = end + 1;
    }
    return keys;
}

ProviderConfig provider(std::string id, std::string key) {
    ProviderConfig p;
    p.id = std::move(id);
    p.name = "n";
    p.provider = "p";
    p.base_url = "u";
    p.api_key = std::move(key);
    p.model_name = "m";
    p.enabled = true;
    return p;
}

TEST(SettingsRecord, MinimalFileReadsWithEveryDefault) {
    auto cfg = read_app_config(minimal);
    ASSERT_TRUE(cfg) << cfg.error().message;
    AppConfig expected;
    expected.workspace_rules = default_workspace_rules();
    EXPECT_EQ(*cfg, expected);
    EXPECT_TRUE(cfg->close_to_tray && cfg->port_fallback_enabled && cfg->gateway_watchdog_enabled &&
                cfg->free_models_fetch_and_test);
    EXPECT_EQ(cfg->port_fallback_ports, (std::vector<std::uint16_t>{9878, 18887, 28887}));
    EXPECT_EQ(cfg->log_retention_days, 7u);
    EXPECT_EQ(cfg->webui_port, 8788);
    EXPECT_EQ(cfg->experimental_free_idle_probe_interval_secs, 1800u);
    EXPECT_EQ(cfg->quit_behavior, QuitBehavior::StopAll);
    EXPECT_EQ(cfg->anthropic_access_mode, AnthropicAccessMode::Auto);
    EXPECT_EQ(cfg->gateway_client_api_key, "mint-proxy-tok");
    EXPECT_EQ(cfg->gateway_client_api_key.size(), 14u);
    EXPECT_FALSE(cfg->active_provider_id);
    EXPECT_EQ(cfg->overlay, OverlayConfig{});
}

TEST(SettingsRecord, EachRequiredKeyIsRequired) {
    for (const char* key : {"host", "port", "failover_enabled", "providers", "autostart"}) {
        std::string text;
        for (std::string line : {"host = \"h\"", "port = 1", "failover_enabled = true", "providers = []",
                                 "autostart = false"})
            if (!line.starts_with(std::string(key) + " ")) text += line + "\n";
        auto cfg = read_app_config(text);
        ASSERT_FALSE(cfg) << key;
        EXPECT_THAT(cfg.error().message, HasSubstr("missing field `" + std::string(key) + "`"));
    }
}

TEST(SettingsRecord, BadValuesFailTheWholeRead) {
    struct Case {
        std::string extra;
        const char* error;
    };
    const Case cases[] = {
        {"quit_behavior = \"Stop_All\"", "unknown variant `Stop_All`"},
        {"anthropic_access_mode = \"OpenAI\"", "expected one of `auto`, `open_ai`, `openai`, `anthropic`"},
        {"anthropic_access_mode = 1", "wanted string or table"},
        {"log_retention_days = -1", "invalid value: integer `-1`, expected u32"},
        {"webui_port = 70000", "invalid value: integer `70000`, expected u16"},
        {"port_fallback_ports = [80, 65536]", "invalid value: integer `65536`, expected u16"},
        {"[overlay]\nx = 1.5", "expected i32"},
        {"[[workspace_rules.doc_habits]]\nnote = \"n\"", "missing field `path`"},
    };
    for (const auto& c : cases) {
        auto cfg = read_app_config(std::string(minimal) + c.extra + "\n");
        ASSERT_FALSE(cfg) << c.extra;
        EXPECT_THAT(cfg.error().message, HasSubstr(c.error)) << c.extra;
    }
    auto big = read_app_config("host = \"h\"\nport = 70000\nfailover_enabled = true\nproviders = []\nautostart = false\n");
    ASSERT_FALSE(big);
    EXPECT_THAT(big.error().message, HasSubstr("invalid value: integer `70000`, expected u16"));
}

TEST(SettingsRecord, WrongTypeCarriesLineAndColumn) {
    auto cfg = read_app_config("host = \"h\"\nport = \"x\"\nfailover_enabled = true\nproviders = []\nautostart = false\n");
    ASSERT_FALSE(cfg);
    EXPECT_THAT(cfg.error().message, StartsWith("TOML parse error at line 2, column 8\n"));
    EXPECT_THAT(cfg.error().message, HasSubstr("2 | port = \"x\""));
    EXPECT_THAT(cfg.error().message, HasSubstr("invalid type: string \"x\", expected u16"));
}

TEST(SettingsRecord, AccessModeAliasIsWrittenAsOpenai) {
    for (const char* given : {"open_ai", "openai"}) {
        auto cfg = read_app_config(std::string(minimal) + "anthropic_access_mode = \"" + given + "\"\n");
        ASSERT_TRUE(cfg) << given;
        EXPECT_EQ(cfg->anthropic_access_mode, AnthropicAccessMode::OpenAi);
        EXPECT_THAT(write_app_config(*cfg), HasSubstr("anthropic_access_mode = \"openai\"\n"));
    }
    auto table = read_app_config(std::string(minimal) + "anthropic_access_mode = { anthropic = {} }\n");
    ASSERT_TRUE(table) << table.error().message;
    EXPECT_EQ(table->anthropic_access_mode, AnthropicAccessMode::Anthropic);
}

TEST(SettingsRecord, TomlLayout) {
    AppConfig cfg = AppConfig::defaults();
    std::string text = write_app_config(cfg);
    EXPECT_THAT(text, StartsWith("host = \"127.0.0.1\"\nport = 8787\nfailover_enabled = true\nproviders = []\n"));
    EXPECT_THAT(text, HasSubstr("port_fallback_ports = [9878, 18887, 28887]\n"));
    EXPECT_THAT(text, HasSubstr("gateway_client_api_key = \"mint-proxy-tok\"\n"));
    EXPECT_EQ(text.find("active_provider_id"), std::string::npos);
    EXPECT_EQ(text.find("upstream_retry"), std::string::npos);
    EXPECT_EQ(text.find("map_doc"), std::string::npos);

    // Plain keys in declaration order, then the tables.
    auto schema_keys = keys_of(rec::to_value(cfg));
    std::vector<std::string> expected;
    for (const auto& k : schema_keys)
        if (k != "active_provider_id" && k != "overlay" && k != "workspace_rules" && !k.starts_with("upstream_retry"))
            expected.push_back(k);
    EXPECT_EQ(plain_keys(text), expected);
    auto overlay = text.find("\n[overlay]\n");
    auto rules = text.find("\n[workspace_rules]\n");
    auto habits = text.find("\n[[workspace_rules.doc_habits]]\n");
    ASSERT_NE(overlay, std::string::npos);
    EXPECT_LT(text.find("experimental_free_auto_rotate"), overlay);
    EXPECT_LT(overlay, rules);
    EXPECT_LT(rules, habits);

    cfg.providers.push_back(provider("a", "k"));
    cfg.active_provider_id = "a";
    cfg.upstream_retry_budget_ms = 0;
    text = write_app_config(cfg);
    EXPECT_THAT(text, HasSubstr("active_provider_id = \"a\"\n"));
    EXPECT_THAT(text, HasSubstr("upstream_retry_budget_ms = 0\n"));
    EXPECT_EQ(text.find("upstream_retry_single_ms"), std::string::npos);
    EXPECT_LT(text.find("experimental_free_auto_rotate"), text.find("\n[[providers]]\n"));
    EXPECT_LT(text.find("\n[[providers]]\n"), text.find("\n[overlay]\n"));
    EXPECT_EQ(text.find("last_checked_at"), std::string::npos);

    auto back = read_app_config(text);
    ASSERT_TRUE(back) << back.error().message;
    EXPECT_EQ(*back, cfg);
}

TEST(SettingsRecord, UnknownKeysAreSkippedAndNotWrittenBack) {
    auto cfg = read_app_config(std::string(minimal) + "future_key = 3\n[overlay]\nglow = true\n");
    ASSERT_TRUE(cfg) << cfg.error().message;
    std::string text = write_app_config(*cfg);
    EXPECT_EQ(text.find("future_key"), std::string::npos);
    EXPECT_EQ(text.find("glow"), std::string::npos);
}

TEST(SettingsRecord, EmptyFallbackListStaysEmpty) {
    auto cfg = read_app_config(std::string(minimal) + "port_fallback_ports = []\n");
    ASSERT_TRUE(cfg);
    EXPECT_TRUE(cfg->port_fallback_ports.empty());
}

TEST(SettingsRecord, PageForm) {
    AppConfig cfg = AppConfig::defaults();
    cfg.providers.push_back(provider("a", "sk-1234567890"));
    cfg.gateway_client_api_key = "vorn-0123456789abcdef";
    json::Value page = settings_page_value(cfg);
    // The page holds the schema's keys in its order, the unset retry limits left out.
    EXPECT_EQ(keys_of(page), schema_keys(cfg));
    EXPECT_TRUE(page.find("active_provider_id")->is_null());
    EXPECT_FALSE(page.find("upstream_retry_budget_ms"));
    EXPECT_EQ(page.pointer("/providers/0/api_key")->as_string(), "sk-1****7890");
    EXPECT_EQ(page.find("gateway_client_api_key")->as_string(), "vorn-0123456789abcdef");
    EXPECT_EQ(keys_of(*page.pointer("/workspace_rules")), schema_keys(cfg.workspace_rules));
    EXPECT_EQ(keys_of(*page.pointer("/overlay")), schema_keys(cfg.overlay));

    cfg.upstream_retry_budget_ms = 0;
    cfg.upstream_retry_single_ms = 60000;
    page = settings_page_value(cfg);
    const auto set_keys = keys_of(page);
    EXPECT_EQ(set_keys, schema_keys(cfg));
    EXPECT_EQ(set_keys.size(), keys_of(settings_page_value(AppConfig::defaults())).size() + 2) << "both retry limits";
    EXPECT_EQ(json::write(*page.find("upstream_retry_budget_ms")), "0");
    // The page's JSON reads back as settings (the masked key aside).
    auto back = rec::from_value<AppConfig>(page);
    ASSERT_TRUE(back) << back.error().message;
    EXPECT_EQ(back->upstream_retry_single_ms, 60000u);
}

}  // namespace
