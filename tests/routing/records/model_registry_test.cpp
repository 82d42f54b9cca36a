// Model registry records: defaults, the time form, speeds and integer widths.

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "routing/records/model_registry_schema.hpp"

namespace rec = vorn::core::record;
namespace r = vorn::routing;

namespace {

TEST(RegistryRecords, DefaultsAndWriteBack) {
    auto file = rec::read_json<r::ModelRegistryFile>(
        R"({"entries":[{"id":"p::m","providerId":"p","modelName":"m"},["a","b","c"],)"
        R"({"id":"x","providerId":"p","modelName":"x","lastProbe":{"ok":true,"latencyMs":4294967296,)"
        R"("tokensPerSec":42,"completionTokens":7,"estimated":false,"probedAt":"2025-03-01T16:15:30.120+08:00"}}]})");
    ASSERT_TRUE(file.has_value()) << file.error().message;
    EXPECT_EQ(file->version, 1u);
    ASSERT_EQ(file->entries.size(), 3u);
    EXPECT_TRUE(file->entries[0].enabled);
    EXPECT_FALSE(file->entries[0].last_probe.has_value());
    EXPECT_EQ(file->entries[1].model_name, "c");
    const auto& probe = *file->entries[2].last_probe;
    EXPECT_FALSE(probe.chat_only);
    EXPECT_FALSE(probe.error.has_value());
    EXPECT_EQ(rec::write_json(file->entries[2]),
              R"({"id":"x","providerId":"p","modelName":"x","enabled":true,"lastProbe":{"ok":true,)"
              R"("latencyMs":4294967296,"tokensPerSec":42.0,"completionTokens":7,"estimated":false,)"
              R"("probedAt":"2025-03-01T08:15:30.120Z","error":null,"chatOnly":false}})");
    EXPECT_EQ(rec::write_json(file->entries[0]),
              R"({"id":"p::m","providerId":"p","modelName":"m","enabled":true,"lastProbe":null})");

    auto v2 = rec::read_json<r::ModelRegistryFile>(R"({"version":2,"entries":[],"extra":{"a":1}})");
    ASSERT_TRUE(v2.has_value());
    EXPECT_EQ(rec::write_json(*v2), R"({"version":2,"entries":[]})");
}

TEST(RegistryRecords, SpeedThatIsNotFiniteIsWrittenAsZero) {
    r::ModelProbe p;
    p.tokens_per_sec = std::numeric_limits<double>::infinity();
    auto text = rec::write_json(p);
    EXPECT_NE(text.find(R"("tokensPerSec":0.0)"), std::string::npos) << text;
    EXPECT_TRUE(rec::read_json<r::ModelProbe>(text).has_value());
    p.tokens_per_sec = std::nan("");
    EXPECT_TRUE(rec::read_json<r::ModelProbe>(rec::write_json(p)).has_value());
}

TEST(RegistryRecords, Refusals) {
    struct Bad {
        const char* input;
        const char* error;
    };
    const char* probe = R"({"ok":true,"latencyMs":1,"tokensPerSec":1.5,"estimated":true,)";
    const Bad cases[] = {
        {R"("completionTokens":4294967296,"probedAt":"2025-03-01T08:15:30Z"})",
         "invalid value: integer `4294967296`, expected u32"},
        {R"("completionTokens":-1,"probedAt":"2025-03-01T08:15:30Z"})", "invalid value: integer `-1`, expected u32"},
        {R"("completionTokens":1})", "missing field `probedAt`"},
        {R"("completionTokens":1,"probedAt":"2025-03-01T08:15:30Z","chatOnly":null})",
         "invalid type: null, expected a boolean"},
    };
    for (const auto& c : cases) {
        std::string input = std::string(probe) + c.input;
        auto v = rec::read_json<r::ModelProbe>(input);
        ASSERT_FALSE(v.has_value()) << input;
        EXPECT_EQ(v.error().message.rfind(c.error, 0), 0u) << v.error().message;
    }
    // The positional probe needs its seventh element, `error`; `chatOnly` may be left off.
    EXPECT_TRUE(rec::read_json<r::ModelProbe>(R"([true,1,2,3,false,"2025-03-01T08:15:30Z",null])").has_value());
    EXPECT_EQ(rec::read_json<r::ModelProbe>(R"([true,1,2,3,false,"2025-03-01T08:15:30Z"])").error().message,
              "invalid length 6, expected struct ModelProbe with 8 elements at line 1 column 41");
    EXPECT_EQ(rec::read_json<r::ModelEntry>(R"(["a","b"])").error().message,
              "invalid length 2, expected struct ModelEntry with 5 elements at line 1 column 9");
    // One bad probe makes the whole file unreadable.
    EXPECT_FALSE(rec::read_json<r::ModelRegistryFile>(
        R"({"entries":[{"id":"a","providerId":"p","modelName":"m","lastProbe":{"ok":true}}]})"));
}

TEST(RegistryRecords, NewEntryJoinsIdsUnchanged) {
    auto e = r::new_model_entry("p1", "a::b");
    EXPECT_EQ(e.id, "p1::a::b");
    EXPECT_EQ(r::new_model_entry("", "").id, "::");
    EXPECT_TRUE(e.enabled);
    EXPECT_FALSE(e.last_probe.has_value());
}

}  // namespace
