// The gateway and maintenance settings inputs sent by the pages.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/record/record.hpp"
#include "routing/records/settings_inputs.hpp"

namespace rec = vorn::core::record;
using namespace vorn::routing;
using ::testing::HasSubstr;

namespace {

TEST(SettingsInputs, GatewaySettings) {
    auto empty = rec::read_json<GatewaySettingsInput>("{}");
    ASSERT_TRUE(empty);
    EXPECT_EQ(*empty, GatewaySettingsInput{});

    auto input = rec::read_json<GatewaySettingsInput>(
        R"({"port":null,"portFallbackPorts":[],"anthropicAccessMode":"open_ai","port_fallback_enabled":true,)"
        R"("upstreamRetryBudgetMs":0,"experimentalFreeIdleProbeIntervalSecs":60})");
    ASSERT_TRUE(input) << input.error().message;
    EXPECT_FALSE(input->port);
    ASSERT_TRUE(input->port_fallback_ports);
    EXPECT_TRUE(input->port_fallback_ports->empty());
    EXPECT_EQ(input->anthropic_access_mode, AnthropicAccessMode::OpenAi);
    EXPECT_FALSE(input->port_fallback_enabled);
    EXPECT_EQ(input->upstream_retry_budget_ms, 0u);
    EXPECT_EQ(input->experimental_free_idle_probe_interval_secs, 60u);

    struct Case {
        const char* json;
        const char* error;
    };
    const Case bad[] = {
        {R"({"port":70000})", "invalid value: integer `70000`, expected u16"},
        {R"({"port":1,"port":1})", "duplicate field `port`"},
        {R"({"allowLanAccess":"yes"})", "invalid type: string \"yes\", expected a boolean"},
        {R"({"anthropicAccessMode":"OpenAI"})",
         "unknown variant `OpenAI`, expected one of `auto`, `open_ai`, `openai`, `anthropic`"},
        {"[null,null]", "invalid length 2, expected struct GatewaySettingsInput with 15 elements"},
    };
    for (const auto& c : bad) {
        auto r = rec::read_json<GatewaySettingsInput>(c.json);
        ASSERT_FALSE(r) << c.json;
        EXPECT_THAT(r.error().message, HasSubstr(c.error));
    }
}

TEST(SettingsInputs, Maintenance) {
    auto zero = rec::read_json<MaintenanceSettingsInput>(R"({"log_retention_days":0})");
    ASSERT_TRUE(zero);
    EXPECT_EQ(zero->log_retention_days, 0u);
    auto missing = rec::read_json<MaintenanceSettingsInput>(R"({"logRetentionDays":3})");
    ASSERT_FALSE(missing);
    EXPECT_THAT(missing.error().message, HasSubstr("missing field `log_retention_days`"));
    auto negative = rec::read_json<MaintenanceSettingsInput>(R"({"log_retention_days":-1})");
    ASSERT_FALSE(negative);
    EXPECT_THAT(negative.error().message, HasSubstr("invalid value: integer `-1`, expected u32"));
}

}  // namespace
