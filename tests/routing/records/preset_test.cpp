// Preset records: required keys, nulls, positional forms and the built-in maker.

#include <gtest/gtest.h>

#include "routing/records/preset.hpp"

namespace rec = vorn::core::record;
namespace r = vorn::routing;

namespace {

TEST(PresetRecords, SettingsDefaultsAndWrite) {
    auto s = rec::read_json<r::PresetSettings>(
        R"({"failoverEnabled":true,"experimentalFreeIdleProbeEnabled":false,"experimentalFreeAutoRotate":true,"x":1})");
    ASSERT_TRUE(s.has_value()) << s.error().message;
    EXPECT_FALSE(s->active_provider_id.has_value());
    EXPECT_EQ(rec::write_json(*s),
              R"({"activeProviderId":null,"failoverEnabled":true,"upstreamRetryBudgetMs":null,)"
              R"("upstreamRetrySingleMs":null,"experimentalFreeIdleProbeEnabled":false,"experimentalFreeAutoRotate":true})");
    const char* bad[] = {
        R"({"experimentalFreeIdleProbeEnabled":false,"experimentalFreeAutoRotate":true})",
        R"({"failoverEnabled":true,"experimentalFreeIdleProbeEnabled":false,"experimentalFreeAutoRotate":true,"upstreamRetryBudgetMs":-1})",
        R"({"failoverEnabled":true,"experimentalFreeIdleProbeEnabled":false,"experimentalFreeAutoRotate":true,"upstreamRetryBudgetMs":1.5})",
        R"([null,true,null,null,false])",
    };
    for (const char* b : bad) EXPECT_FALSE(rec::read_json<r::PresetSettings>(b).has_value()) << b;
    EXPECT_TRUE(rec::read_json<r::PresetSettings>(R"([null,true,null,null,false,false])").has_value());
}

TEST(PresetRecords, PresetAndImport) {
    const char* settings =
        R"({"failoverEnabled":true,"experimentalFreeIdleProbeEnabled":false,"experimentalFreeAutoRotate":false})";
    auto p = rec::read_json<r::ConfigPreset>(std::string(R"({"id":"c","name":"n","builtin":false,"settings":)") +
                                             settings + "}");
    ASSERT_FALSE(p.has_value());
    EXPECT_EQ(p.error().message.rfind("missing field `updatedAt`", 0), 0u);
    EXPECT_FALSE(rec::read_json<r::ConfigPreset>(std::string(R"({"id":"c","name":"n","builtin":false,"settings":)") +
                                                 settings + R"(,"updatedAt":null})"));

    auto imp = rec::read_json<r::PresetImport>(std::string(R"({"name":"n","id":null,"settings":)") + settings + "}");
    ASSERT_TRUE(imp.has_value()) << imp.error().message;
    EXPECT_FALSE(imp->builtin.has_value());
}

TEST(PresetRecords, BuiltinMaker) {
    auto p = r::builtin_preset(std::nullopt, "builtin-work", "稳定工作", true, false, false);
    EXPECT_EQ(rec::write_json(p),
              R"({"id":"builtin-work","name":"稳定工作","builtin":true,"settings":{"activeProviderId":null,)"
              R"("failoverEnabled":true,"upstreamRetryBudgetMs":480000,"upstreamRetrySingleMs":60000,)"
              R"("experimentalFreeIdleProbeEnabled":false,"experimentalFreeAutoRotate":false},)"
              R"("updatedAt":"2026-01-01T00:00:00Z"})");
    EXPECT_EQ(r::builtin_preset("p1", "x", "y", false, true, true).settings.active_provider_id, "p1");
}

}  // namespace
