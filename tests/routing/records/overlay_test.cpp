// The overlay record: defaults, key order, patches and the legacy size correction.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/record/record.hpp"
#include "routing/records/overlay_schema.hpp"

namespace rec = vorn::core::record;
using namespace vorn::routing;
using ::testing::HasSubstr;

namespace {

TEST(Overlay, EmptyObjectIsTheDefaultRecordAndAllKeysAreWritten) {
    auto cfg = rec::read_json<OverlayConfig>("{}");
    ASSERT_TRUE(cfg);
    EXPECT_EQ(*cfg, OverlayConfig{});
    EXPECT_TRUE(cfg->enabled && cfg->pet_interactive && cfg->pet_snap && cfg->pet_gaze && cfg->pet_blink &&
                cfg->pet_always_interactive && cfg->pet_roam);
    EXPECT_FALSE(cfg->edit || cfg->pet_quiet || cfg->pet_click_through);
    EXPECT_EQ(rec::write_json(*cfg),
              R"({"enabled":true,"opacity":0.7,"edit":false,"x":-1,"y":-1,"width":198.0,"height":168.0,)"
              R"("pet_interactive":true,"pet_snap":true,"pet_sleep_after_secs":300,"pet_bubble_ms":4000,)"
              R"("pet_gaze":true,"pet_blink":true,"pet_quiet":false,"pet_always_interactive":true,"pet_roam":true,)"
              R"("pet_click_through":false})");
}

TEST(Overlay, ReadingRules) {
    struct Case {
        const char* json;
        const char* error;  // nullptr: reads
    };
    const Case cases[] = {
        {R"({"opacity":1})", nullptr},
        {R"({"opacity":"0.5"})", "invalid type: string \"0.5\", expected f64"},
        {R"({"x":1.5})", "invalid type: floating point `1.5`, expected i32"},
        {R"({"x":3000000000})", "invalid value: integer `3000000000`, expected i32"},
        {R"({"pet_sleep_after_secs":-5})", "invalid value: integer `-5`, expected u32"},
        {R"({"enabled":null})", "invalid type: null, expected a boolean"},
        {R"({"edit":true,"edit":true})", "duplicate field `edit`"},
        {R"([false, 0.5])", nullptr},
    };
    for (const auto& c : cases) {
        auto cfg = rec::read_json<OverlayConfig>(c.json);
        if (!c.error) {
            EXPECT_TRUE(cfg) << c.json << ": " << cfg.error().message;
        } else {
            ASSERT_FALSE(cfg) << c.json;
            EXPECT_THAT(cfg.error().message, HasSubstr(c.error));
        }
    }
    auto positional = rec::read_json<OverlayConfig>("[false, 0.5]");
    EXPECT_FALSE(positional->enabled);
    EXPECT_EQ(positional->opacity, 0.5);
    EXPECT_EQ(positional->width, 198.0);
}

TEST(Overlay, Patches) {
    OverlayConfig base;
    base.x = 500;
    base.y = 40;
    base.edit = true;
    struct Case {
        const char* patch;
        OverlayConfig expected;
    };
    OverlayConfig quiet = base;
    quiet.pet_quiet = true;
    OverlayConfig reset = base;
    reset.x = -1;
    reset.y = -1;
    reset.edit = false;
    OverlayConfig interactive = base;
    interactive.pet_interactive = false;
    const Case cases[] = {
        {R"({"pet_quiet":true})", quiet},
        {R"({"opacity":null})", base},
        {"{}", base},
        {R"({"x":-1,"y":-1,"edit":false})", reset},
        {R"({"pet_interactive":false})", interactive},
        {"[null, null, null, null, null, null, null, null, null, null, null, null, null, true]", quiet},
    };
    for (const auto& c : cases) {
        auto patch = rec::read_json<OverlayConfigPatch>(c.patch);
        ASSERT_TRUE(patch) << c.patch << ": " << patch.error().message;
        EXPECT_EQ(apply_overlay_patch(base, *patch), c.expected) << c.patch;
    }
    for (const char* bad : {R"({"pet_sleep_after_secs":-5})", R"({"x":3000000000})"})
        EXPECT_FALSE(rec::read_json<OverlayConfigPatch>(bad)) << bad;
}

TEST(Overlay, LegacySizeCorrection) {
    struct Case {
        double width, height;
        int x, y;
        double want_width, want_height;
        int want_x, want_y;
        bool changed;
    };
    const Case cases[] = {
        {148.0, 168.0, -1, -1, 198.0, 168.0, -1, -1, true},
        {180.005, 204.0, 3, 4, 240.0, 204.0, 3, 4, true},
        {120.0, 136.0, 3, 4, 160.0, 136.0, 3, 4, true},
        {150.0, 168.0, 3, 4, 150.0, 168.0, 3, 4, false},
        {160.0, 100.0, 500, -3, 198.0, 168.0, -1, -1, true},
        {160.0, 100.0, 500, 40, 198.0, 168.0, 500, 40, true},
        {160.0, 120.0, 1, 1, 198.0, 168.0, 1, 1, true},
        {200.0, 160.0, -5, 9, 198.0, 168.0, -1, -1, true},
        {200.0, 161.0, 1, 1, 200.0, 161.0, 1, 1, false},
        {240.0, 204.0, 1, 1, 240.0, 204.0, 1, 1, false},
        {148.0, 198.0, 1, 1, 198.0, 198.0, 1, 1, true},
    };
    for (const auto& c : cases) {
        OverlayConfig cfg;
        cfg.width = c.width;
        cfg.height = c.height;
        cfg.x = c.x;
        cfg.y = c.y;
        EXPECT_EQ(migrate_overlay_size(cfg), c.changed) << c.width << "x" << c.height;
        EXPECT_EQ(cfg.width, c.want_width) << c.width << "x" << c.height;
        EXPECT_EQ(cfg.height, c.want_height) << c.width << "x" << c.height;
        EXPECT_EQ(cfg.x, c.want_x) << c.width << "x" << c.height;
        EXPECT_EQ(cfg.y, c.want_y) << c.width << "x" << c.height;
        EXPECT_FALSE(migrate_overlay_size(cfg)) << "a corrected size stays";
    }
}

}  // namespace
