// Strategy box records: defaults, write order and the reader's refusals.

#include <gtest/gtest.h>

#include "core/json/parse.hpp"
#include "routing/records/strategy_box_schema.hpp"

namespace rec = vorn::core::record;
using vorn::routing::StrategyBox;
using vorn::routing::StrategyBoxFile;
using vorn::routing::StrategyMember;
using vorn::routing::StrategyMode;

namespace {

TEST(BoxRecords, DefaultsAndWriteOrder) {
    auto empty = rec::read_json<StrategyBoxFile>(R"({"other":[1]})");
    ASSERT_TRUE(empty.has_value());
    EXPECT_EQ(empty->version, 1u);
    EXPECT_TRUE(empty->boxes.empty());

    auto box = rec::read_json<StrategyBox>(
        R"({"name":"b","publicModelId":"m","members":[{"providerId":"p","modelName":"x"}],"speedThresholdMs":null})");
    ASSERT_TRUE(box.has_value()) << box.error().message;
    EXPECT_EQ(box->id, "");
    EXPECT_EQ(box->mode, StrategyMode::Priority);
    EXPECT_TRUE(box->enabled);
    EXPECT_FALSE(box->speed_threshold_ms.has_value());
    EXPECT_EQ(rec::write_json(*box),
              R"({"id":"","name":"b","publicModelId":"m","members":[{"providerId":"p","modelName":"x","weight":1,)"
              R"("priority":1}],"mode":"priority","speedThresholdMs":null,"cooldownMs":null,"enabled":true})");

    StrategyBoxFile file;
    file.boxes.push_back(*box);
    EXPECT_EQ(rec::write_json(file, vorn::core::json::Style::Pretty).substr(0, 20), "{\n  \"version\": 1,\n  ");

    auto mode = rec::read_json<StrategyBox>(R"({"name":"b","publicModelId":"m","mode":{"weighted":null}})");
    ASSERT_TRUE(mode.has_value());
    EXPECT_EQ(mode->mode, StrategyMode::Weighted);
    auto big = rec::read_json<StrategyBox>(R"({"name":"b","publicModelId":"m","speedThresholdMs":4294967296})");
    ASSERT_TRUE(big.has_value());
    EXPECT_EQ(*big->speed_threshold_ms, 4294967296u);
}

TEST(BoxRecords, PositionalForm) {
    auto box = rec::read_json<StrategyBox>(R"(["i","n","m"])");
    ASSERT_TRUE(box.has_value()) << box.error().message;
    EXPECT_EQ(box->public_model_id, "m");
    EXPECT_TRUE(box->members.empty());
    EXPECT_TRUE(box->enabled);
    EXPECT_EQ(rec::read_json<StrategyBox>(R"(["i","n"])").error().message,
              "invalid length 2, expected struct StrategyBox with 8 elements at line 1 column 9");
}

TEST(BoxRecords, Refusals) {
    struct Bad {
        const char* input;
        const char* error;
    };
    const Bad cases[] = {
        {R"({"name":"b"})", "missing field `publicModelId`"},
        {R"({"name":"b","name":"c","publicModelId":"m"})", "duplicate field `name`"},
        {R"({"name":"b","publicModelId":"m","mode":"roundRobin"})",
         "unknown variant `roundRobin`, expected one of `priority`, `weighted`, `round_robin`, `speed_threshold`"},
        {R"({"name":"b","publicModelId":"m","mode":"Priority"})",
         "unknown variant `Priority`, expected one of `priority`, `weighted`, `round_robin`, `speed_threshold`"},
        {R"({"name":"b","publicModelId":"m","mode":3})", "invalid type: integer `3`, expected string or map"},
        {R"({"name":"b","publicModelId":"m","enabled":null})", "invalid type: null, expected a boolean"},
        {R"({"name":"b","publicModelId":"m","members":[{"providerId":"p","modelName":"x","weight":4294967296}]})",
         "invalid value: integer `4294967296`, expected u32"},
        {R"({"name":"b","publicModelId":"m","members":[{"providerId":"p","modelName":"x","weight":-1}]})",
         "invalid value: integer `-1`, expected u32"},
        {R"({"name":"b","publicModelId":"m","members":[{"providerId":"p"}]})", "missing field `modelName`"},
    };
    for (const auto& c : cases) {
        auto r = rec::from_value<StrategyBox>(vorn::core::json::parse(c.input).value());
        ASSERT_FALSE(r.has_value()) << c.input;
        EXPECT_EQ(r.error().message, c.error) << c.input;
    }
    // One bad box spoils the whole file; a byte-order mark is not white space.
    EXPECT_FALSE(rec::read_json<StrategyBoxFile>(R"({"boxes":[{"name":"a","publicModelId":"m"},{"name":"b"}]})"));
    EXPECT_FALSE(rec::read_json<StrategyBoxFile>("\xEF\xBB\xBF{}"));
    auto zero = rec::read_json<StrategyMember>(R"({"providerId":"p","modelName":"x","weight":0})");
    ASSERT_TRUE(zero.has_value());
    EXPECT_EQ(zero->weight, 0u);
}

}  // namespace
