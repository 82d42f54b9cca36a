// The mascot's rules over given monitors: snapping, roaming, keeping the overlay on a screen,
// its default place, the menu's place, the overlay window kept in line with its settings, the
// settings commands and the menu's focus rule.

#include <gtest/gtest.h>

#include <memory>

#include "commands/command_fixture.hpp"
#include "core/json/write.hpp"
#include "core/time/clock.hpp"
#include "desktop/overlay.hpp"
#include "desktop/overlay_shell_stand_in.hpp"
#include "desktop/pet_commands.hpp"
#include "routing/records/overlay_schema.hpp"
#include "routing/settings/config_file.hpp"

namespace vorn::test {
namespace {

using desktop::Extent;
using desktop::Monitor;
using desktop::MonitorRect;
using desktop::Point;
using routing::OverlayConfig;

// The size is in device pixels and is not divided by `scale`. `left` and `top` set a monitor
// beside another: screen(1280, 1024, 1, 1920, 0) covers x from 1920 to 3199.
Monitor screen(int width, int height, double scale, int left = 0, int top = 0) {
    return Monitor{MonitorRect{left, top, width, height}, scale};
}

// Puts the window straight into the map, so no create or move is recorded and a later
// called("move") speaks only of the rule under test. The shell derives no primary from the list;
// it stays unset unless given.
StandInShell shell_with_overlay(Point at, Extent size, std::vector<Monitor> monitors,
                                std::optional<Monitor> primary = std::nullopt) {
    StandInShell shell;
    shell.monitor_list = std::move(monitors);
    shell.primary = primary;
    shell.windows["overlay"].position = at;
    shell.windows["overlay"].size = size;
    return shell;
}

// The gap to an edge decides, and a snapped window ends one margin away from it. On the far side
// the window's own size counts: 1920 - 1700 - 200 leaves a gap of 20, so x becomes 1920 - 16 - 200
// = 1704. At scale 1 a gap of 20 snaps and one of 40 does not. The other axis keeps its value.
TEST(OverlaySnap, NearEdgesSnapToTheMarginAndFarPlacesStay) {
    struct Case {
        const char* name;
        Monitor monitor;
        Point dropped;
        Extent size;
        Point expected;
    } cases[] = {
        {"left edge", screen(1920, 1080, 1), {20, 500}, {200, 200}, {16, 500}},
        {"right edge", screen(1920, 1080, 1), {1700, 500}, {200, 200}, {1704, 500}},
        {"middle", screen(1920, 1080, 1), {900, 500}, {200, 200}, {900, 500}},
        {"40 from the left stays", screen(1920, 1080, 1), {40, 500}, {200, 200}, {40, 500}},
        {"top and bottom", screen(1920, 1080, 1), {900, 10}, {200, 200}, {900, 16}},
        {"near the bottom", screen(1920, 1080, 1), {900, 860}, {200, 200}, {900, 864}},
        // At 1.5 the margin is 24 and the snap distance 48.
        {"1.5: 47 snaps", screen(1920, 1080, 1.5), {47, 500}, {200, 200}, {24, 500}},
        {"1.5: 48 stays", screen(1920, 1080, 1.5), {48, 500}, {200, 200}, {48, 500}},
        {"1.5: right", screen(1920, 1080, 1.5), {1680, 500}, {200, 200}, {1696, 500}},
        {"second monitor", screen(1280, 1024, 1, 1920, 0), {1930, 300}, {200, 200}, {1936, 300}},
    };
    for (const Case& c : cases) {
        StandInShell shell = shell_with_overlay(c.dropped, c.size, {screen(1920, 1080, 1), c.monitor});
        // Monitors at left 0 share the first one's origin and would overlap it, so they stand
        // alone. Only the second-monitor case keeps both, which shows that the gap is measured
        // from x 1920: 1930 is 10 away and goes to 1936.
        if (c.monitor.rect.left == 0) shell.monitor_list = {c.monitor};
        auto snapped = desktop::snap_overlay_to_edges(shell, true);
        ASSERT_TRUE(snapped) << c.name << ": " << snapped.error().message;
        EXPECT_EQ(*snapped, c.expected) << c.name;
        // The returned place and the window's real place must agree, since callers may store the
        // returned one.
        EXPECT_EQ(shell.windows["overlay"].position, c.expected) << c.name;
    }
    EXPECT_EQ(desktop::overlay_margin(1.5), 24);
    EXPECT_EQ(desktop::snap_distance(1.5), 48);
    // Below scale 1 the margin does not shrink: 16 * 0.5 would be 8, but 16 is the least.
    EXPECT_EQ(desktop::overlay_margin(0.5), 16);
}

TEST(OverlaySnap, OffEveryMonitorOrWithoutSnapNothingMoves) {
    // The centre (2100, 600) lies on no monitor.
    StandInShell off = shell_with_overlay({2000, 500}, {200, 200}, {screen(1920, 1080, 1)});
    // Having no monitor under the centre counts as success with the current place as the answer,
    // not as an error.
    auto kept = desktop::snap_overlay_to_edges(off, true);
    ASSERT_TRUE(kept);
    EXPECT_EQ(*kept, (Point{2000, 500}));
    EXPECT_FALSE(off.called("move"));

    StandInShell no_snap = shell_with_overlay({20, 500}, {200, 200}, {screen(1920, 1080, 1)});
    auto unchanged = desktop::snap_overlay_to_edges(no_snap, false);
    ASSERT_TRUE(unchanged);
    EXPECT_EQ(*unchanged, (Point{20, 500}));
    EXPECT_FALSE(no_snap.called("move"));
    // With snapping off the rule answers before it reads any monitor.
    EXPECT_FALSE(no_snap.called("monitors"));

    StandInShell failing = shell_with_overlay({20, 500}, {200, 200}, {screen(1920, 1080, 1)});
    // The shell's bare text comes back behind the rule's own prefix, which is what the user gets
    // to see.
    failing.failing["move"] = "x";
    EXPECT_EQ(desktop::snap_overlay_to_edges(failing, true).error().message, "贴边吸附失败: x");

    // A shell without windows: the missing overlay is reported before any read that needs its
    // label.
    StandInShell none;
    EXPECT_EQ(desktop::snap_overlay_to_edges(none, true).error().message, "悬浮窗不存在");
}

// A wish is limited to the range that keeps the window one margin inside its monitor. For a 198 x
// 168 window on 1920 x 1080 that is x 16 to 1920 - 16 - 198 = 1706 and y 16 to 1080 - 16 - 168 =
// 896. The monitor is the one under the window's current centre, not the one under the wish; the
// primary stands in when there is none.
TEST(OverlayRoam, WishesAreClampedIntoTheMonitor) {
    const Monitor full = screen(1920, 1080, 1);
    struct Case {
        const char* name;
        // The narrow monitor covers x 100 to 300, so the upper limit 300 - 16 - 198 = 86 falls
        // below the lower limit 100 + 16 = 116. The lower limit wins, which keeps the window's
        // left side visible.
        std::vector<Monitor> monitors;
        std::optional<Monitor> primary;
        Point current;
        Extent size;
        Point wish;
        Point expected;
        // False where the result equals the current place: the rule then makes no move call at
        // all. With neither a monitor under the centre nor a primary, the window also stays put
        // and the answer is still a success.
        bool moves;
    } cases[] = {
        {"inside", {full}, full, {500, 500}, {198, 168}, {800, 300}, {800, 300}, true},
        {"far right and below", {full}, full, {500, 500}, {198, 168}, {5000, 5000}, {1706, 896}, true},
        {"left of the margin", {full}, full, {500, 500}, {198, 168}, {-40, 2}, {16, 16}, true},
        {"narrow monitor: only mx + m", {screen(200, 1080, 1, 100, 0)}, std::nullopt, {120, 500}, {198, 168},
         {900, 500}, {116, 500}, true},
        {"where it is", {full}, full, {500, 500}, {198, 168}, {500, 500}, {500, 500}, false},
        {"centre outside: the primary", {full}, full, {3000, 500}, {198, 168}, {2500, 400}, {1706, 400}, true},
        {"centre outside, no primary", {full}, std::nullopt, {3000, 500}, {198, 168}, {100, 100}, {3000, 500}, false},
    };
    for (const Case& c : cases) {
        StandInShell shell = shell_with_overlay(c.current, c.size, c.monitors, c.primary);
        auto roamed = desktop::roam_overlay_to(shell, c.wish);
        ASSERT_TRUE(roamed) << c.name << ": " << roamed.error().message;
        EXPECT_EQ(*roamed, c.expected) << c.name;
        EXPECT_EQ(shell.called("move"), c.moves) << c.name;
        EXPECT_EQ(shell.windows["overlay"].position, c.expected) << c.name;
    }
    StandInShell failing = shell_with_overlay({500, 500}, {198, 168}, {full}, full);
    failing.failing["move"] = "x";
    EXPECT_EQ(desktop::roam_overlay_to(failing, {600, 600}).error().message, "移动悬浮窗失败: x");
}

// Covers the bottom right default place and the check that replaces a stored place which no longer
// fits.
TEST(OverlayPlace, DefaultPlaceAndOnScreenCheck) {
    EXPECT_EQ(desktop::default_overlay_position(screen(1920, 1080, 1), 198, 168), (Point{1706, 896}));
    // The window size is logical and the place is in device pixels, so both the margin and the
    // size are doubled here: 1920 - 32 - 396 = 1492 and 1080 - 32 - 336 = 712.
    EXPECT_EQ(desktop::default_overlay_position(screen(1920, 1080, 2), 198, 168), (Point{1492, 712}));
    // Without a monitor there is nothing to align to, so the place falls back to the margin from
    // the origin.
    EXPECT_EQ(desktop::default_overlay_position(std::nullopt, 198, 168), (Point{16, 16}));
    // A monitor smaller than the window keeps the window the margin from the left and top.
    EXPECT_EQ(desktop::default_overlay_position(screen(100, 100, 1, 50, 60), 198, 168), (Point{66, 76}));

    const Monitor left = screen(1920, 1080, 1);
    const Monitor right = screen(1280, 1024, 1, 1920, 0);
    // A stored place is kept only when the whole window fits on a single monitor. At x 3002 the
    // right side is exactly 3200, the end of the second monitor, and passes; 3003 does not. At
    // 1800 the window reaches 1998 and crosses the border at 1920, so it is replaced although each
    // part of it is on some screen.
    struct Case {
        const char* name;
        std::int32_t x, y;
        Point expected;
    } cases[] = {
        {"unset", -1, -1, {1706, 896}},
        {"negative x only", -5, 300, {1706, 896}},
        {"right edge one pixel beyond every monitor", 1920 + 1280 - 198 + 1, 300, {1706, 896}},
        {"fits exactly at the right edge", 1920 + 1280 - 198, 300, {1920 + 1280 - 198, 300}},
        {"on the second monitor", 2000, 700, {2000, 700}},
        {"across both monitors", 1800, 300, {1706, 896}},
    };
    for (const Case& c : cases) {
        StandInShell shell;
        shell.monitor_list = {left, right};
        // The replacement place comes from the primary, so it is 1706, 896 even for windows that
        // were near the second monitor.
        shell.primary = left;
        OverlayConfig cfg;
        cfg.x = c.x;
        cfg.y = c.y;
        // Corrects `cfg` in place; the status only tells whether the monitors could be read.
        ASSERT_TRUE(desktop::ensure_overlay_on_screen(shell, cfg)) << c.name;
        EXPECT_EQ((Point{cfg.x, cfg.y}), c.expected) << c.name;
    }
    StandInShell unreadable;
    unreadable.failing["monitors"] = "x";
    OverlayConfig cfg;
    cfg.x = 10;
    cfg.y = 10;
    EXPECT_EQ(desktop::ensure_overlay_on_screen(unreadable, cfg).error().message, "读取显示器列表失败: x");
}

// The menu is 208 x 252 and sits 6 above the overlay with right sides aligned: x = 800 + 198 - 208
// = 790, y = 600 - 252 - 6 = 342. If that is above the monitor's top it goes 6 below the overlay
// instead, and then both axes are limited to the monitor.
TEST(OverlayMenu, PlacedAboveTheOverlayAndKeptOnTheMonitor) {
    const desktop::LogicalRect monitor{0, 0, 1920, 1080};
    // The tall overlay has room on neither side: above gives 100 - 258 = -158, below gives 100 +
    // 1000 + 6 = 1106, so the bottom limit 1080 - 252 = 828 applies.
    struct Case {
        const char* name;
        desktop::LogicalRect overlay;
        std::pair<double, double> expected;
    } cases[] = {
        {"above, right-aligned", {800, 600, 198, 168}, {800 + 198 - 208, 600 - 252 - 6}},
        {"at the top edge: below", {800, 10, 198, 168}, {790, 10 + 168 + 6}},
        {"at the right edge", {1800, 600, 198, 168}, {1920 - 208, 342}},
        {"at the left edge", {0, 600, 100, 168}, {0, 342}},
        {"tall overlay near the top: bottom - 252", {800, 100, 198, 1000}, {790, 1080 - 252}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(desktop::pet_menu_position(c.overlay, monitor), c.expected) << c.name;
    }
    // Never above the monitor's top, even when it is shorter than the menu.
    EXPECT_EQ(desktop::pet_menu_position({0, 10, 198, 168}, desktop::LogicalRect{0, 0, 800, 200}),
              (std::pair<double, double>{0, 0}));
    // With no monitor known there are no limits, and not even the switch to below happens: y stays
    // at -248.
    EXPECT_EQ(desktop::pet_menu_position({800, 10, 198, 168}, std::nullopt),
              (std::pair<double, double>{790, 10 - 258}));

    // Through the shell: the overlay at scale 2 is read in device pixels.
    StandInShell shell = shell_with_overlay({1600, 20}, {396, 336}, {screen(1920, 1080, 2)});
    // Halves everything read: the overlay becomes 800, 10 with 198 x 168 and the monitor 960 x
    // 540. Right-aligned x would be 790, so the limit 960 - 208 = 752 takes over; y is below the
    // overlay at 184.
    shell.windows["overlay"].scale = 2;
    shell.window_monitor = screen(1920, 1080, 2);
    ASSERT_TRUE(desktop::open_pet_menu(shell));
    // Refers into the window map, so it may be used only until the close below erases the entry.
    const auto& menu = shell.windows.at("pet-menu").options;
    EXPECT_EQ(menu.title, "波米");
    EXPECT_EQ(menu.page, "menu.html");
    EXPECT_EQ(menu.width, 208);
    EXPECT_EQ(menu.height, 252);
    EXPECT_TRUE(menu.close_on_focus_loss);
    ASSERT_TRUE(menu.logical_position);
    EXPECT_EQ(*menu.logical_position, (std::pair<double, double>{960 - 208, 10 + 168 + 6}));
    EXPECT_EQ(shell.events, std::vector<std::string>{"vorn://pet-menu-opened null"});
    // Opening again only focuses it.
    shell.calls.clear();
    ASSERT_TRUE(desktop::open_pet_menu(shell));
    // No second create call, so the existing menu window and its options are kept.
    EXPECT_FALSE(shell.called("create"));
    desktop::close_pet_menu(shell);
    EXPECT_FALSE(shell.has_window("pet-menu"));
    EXPECT_EQ(shell.events.back(), "vorn://pet-menu-closed null");

    StandInShell failing = shell_with_overlay({800, 600}, {198, 168}, {screen(1920, 1080, 1)});
    failing.failing["create"] = "x";
    EXPECT_EQ(desktop::open_pet_menu(failing).error().message, "打开菜单失败: x");
    StandInShell none;
    EXPECT_EQ(desktop::open_pet_menu(none).error().message, "悬浮窗不存在");
}

// The grace runs from the moment of focus: a loss after 500 ms is ignored, one after 1000 ms
// closes. The manual clock makes this exact without sleeping.
TEST(OverlayMenu, AFocusLossClosesOnlyAfterTheGrace) {
    core::time::ManualClock clock;
    desktop::MenuFocusWatch early(clock);
    early.focused();
    clock.advance(std::chrono::milliseconds(500));
    EXPECT_FALSE(early.closes_on_focus_loss());
    clock.advance(std::chrono::milliseconds(500));
    EXPECT_TRUE(early.closes_on_focus_loss());

    // Time alone is not enough: without a call to `focused` a loss does not close the menu,
    // however late it comes.
    desktop::MenuFocusWatch never_focused(clock);
    clock.advance(std::chrono::seconds(2));
    EXPECT_FALSE(never_focused.closes_on_focus_loss());
}

// One config goes through the window's whole life: opened, updated, resized, closed. The sync
// writes the corrected place back into `cfg`, so each step starts from the result of the one
// before.
TEST(OverlaySync, OpensUpdatesAndClosesTheWindow) {
    const Monitor full = screen(1920, 1080, 1);
    StandInShell shell;
    shell.monitor_list = {full};
    shell.primary = full;
    std::vector<OverlayConfig> stored;
    // Keeps a copy of each stored config, so the count shows when a place change was saved.
    auto store = [&](const OverlayConfig& c) { stored.push_back(c); };

    OverlayConfig cfg;  // fresh: unset place, edit off
    ASSERT_TRUE(desktop::sync_overlay_window(shell, cfg, store));
    // Map entries keep their address while others are added, so the reference holds until the
    // overlay itself is erased.
    const StandInWindow& opened = shell.windows.at("overlay");
    EXPECT_EQ(opened.options.title, "VORN 波米");
    EXPECT_EQ(opened.options.page, "overlay.html");
    EXPECT_EQ(opened.position, (Point{1706, 896}));
    // A new StandInWindow has these switches off and opacity 1.0, so the values below can only
    // come from calls made by the sync.
    EXPECT_TRUE(opened.ignore_mouse);
    EXPECT_TRUE(opened.above);
    EXPECT_EQ(opened.opacity, 0.7);
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ((Point{stored[0].x, stored[0].y}), (Point{1706, 896}));

    // Open and in place: edit mode takes the mouse, the opacity follows; an unchanged place
    // stores nothing.
    cfg.edit = true;
    cfg.opacity = 0.3;
    ASSERT_TRUE(desktop::sync_overlay_window(shell, cfg, store));
    EXPECT_FALSE(shell.windows.at("overlay").ignore_mouse);
    EXPECT_EQ(shell.windows.at("overlay").opacity, 0.3);
    EXPECT_EQ(stored.size(), 1u);
    // A wider window no longer fits there: resized, moved to the default place and stored.
    cfg.width = 300;
    ASSERT_TRUE(desktop::sync_overlay_window(shell, cfg, store));
    EXPECT_EQ(shell.windows.at("overlay").size, (Extent{300, 168}));
    // The old x 1706 plus 300 would end at 2006, beyond 1920, so the place is worked out anew as
    // 1604.
    EXPECT_EQ((Point{cfg.x, cfg.y}), (Point{1920 - 16 - 300, 896}));
    EXPECT_EQ(shell.windows.at("overlay").position, (Point{cfg.x, cfg.y}));
    EXPECT_EQ(stored.size(), 2u);

    cfg.enabled = false;
    ASSERT_TRUE(desktop::sync_overlay_window(shell, cfg, store));
    EXPECT_FALSE(shell.has_window("overlay"));
    shell.calls.clear();
    ASSERT_TRUE(desktop::sync_overlay_window(shell, cfg, store));  // closed already: nothing
    // `has_window` is not recorded, so finding the window gone leaves the list empty.
    EXPECT_TRUE(shell.calls.empty());
}

// Each row makes one shell operation fail. Opening and updating are listed apart because they are
// separate paths, and each has to report the failing step.
TEST(OverlaySync, AFailingWindowStepEndsWithItsTextAndStoresNothing) {
    struct Case {
        const char* op;
        bool open;  // the window exists before
        const char* text;
    } cases[] = {
        {"move", false, "移动悬浮窗失败: x"},
        {"ignore_mouse", false, "设置鼠标穿透失败: x"},
        {"keep_above", false, "设置置顶失败: x"},
        {"create", false, "创建悬浮窗失败: x"},
        {"keep_above", true, "设置置顶失败: x"},
        {"ignore_mouse", true, "设置鼠标穿透失败: x"},
        {"resize", true, "调整悬浮窗尺寸失败: x"},
        {"move", true, "移动悬浮窗失败: x"},
    };
    for (const Case& c : cases) {
        const Monitor full = screen(1920, 1080, 1);
        StandInShell shell;
        shell.monitor_list = {full};
        shell.primary = full;
        OverlayConfig cfg;
        if (c.open) {
            shell.windows["overlay"].position = {100, 100};
            cfg.edit = true;
            // Only a corrected place leads to a move on an open window; with a place that fits,
            // the "move" row would not fail.
            cfg.x = 5000;  // off the screen: moved when open
            cfg.y = 100;
        }
        shell.failing[c.op] = "x";
        int stores = 0;
        auto outcome = desktop::sync_overlay_window(shell, cfg, [&](const OverlayConfig&) { ++stores; });
        ASSERT_FALSE(outcome) << c.op;
        EXPECT_EQ(outcome.error().message, c.text) << c.op << (c.open ? " (open)" : "");
        // Storing comes after the window steps, so a failed sync must not leave a place on record
        // that the window never took.
        EXPECT_EQ(stores, 0) << c.op;
    }
    // A failing shadow switch is only logged.
    StandInShell shell;
    // No monitor list is needed for an unset place: the primary alone gives the default. The empty
    // store passed below is accepted too.
    shell.primary = screen(1920, 1080, 1);
    shell.failing["shadow"] = "x";
    OverlayConfig cfg;
    EXPECT_TRUE(desktop::sync_overlay_window(shell, cfg, {}));
    StandInShell closing;
    // The bare subscript is enough to create the window that the disabled config then tries to
    // close.
    closing.windows["overlay"];
    closing.failing["close"] = "x";
    cfg.enabled = false;
    EXPECT_EQ(desktop::sync_overlay_window(closing, cfg, {}).error().message, "关闭精灵窗口失败: x");
}

// The offset is the cursor minus the overlay's position, negative when the cursor is left of it or
// above: 100 - 300 = -200 and 100 - 400 = -300. Clickable is the opposite of the shell's
// ignore-mouse switch.
TEST(OverlayPointer, CursorRelativeToTheOverlayAndClickThrough) {
    StandInShell shell = shell_with_overlay({300, 400}, {198, 168}, {screen(1920, 1080, 1)});
    shell.cursor = {100, 100};
    auto offset = desktop::overlay_cursor_offset(shell);
    ASSERT_TRUE(offset);
    EXPECT_EQ(*offset, (std::pair<double, double>{-200, -300}));
    ASSERT_TRUE(desktop::set_overlay_clickable(shell, false));
    EXPECT_TRUE(shell.windows["overlay"].ignore_mouse);
    ASSERT_TRUE(desktop::set_overlay_clickable(shell, true));
    EXPECT_FALSE(shell.windows["overlay"].ignore_mouse);
    shell.failing["ignore_mouse"] = "x";
    EXPECT_EQ(desktop::set_overlay_clickable(shell, true).error().message, "设置鼠标穿透失败: x");
    shell.failing["cursor"] = "x";
    EXPECT_EQ(desktop::overlay_cursor_offset(shell).error().message, "读取光标失败: x");
}

// A desktop host over the stand-in shell, recording its events.
class StandInHost final : public desktop::PetHost {
public:
    StandInShell shell;
    // Kept apart from `shell.events`: the config change and settings navigation arrive here, the
    // menu's opened and closed events at the shell.
    std::vector<std::string> events;

    void emit(std::string_view event, const core::json::Value& payload) override {
        events.push_back(std::string(event) + " " + core::json::write(payload));
    }
    // Always fails, so no command in these tests can start a real server.
    asio::awaitable<core::Result<commands::WebUiHandle>> start_web_ui(std::uint16_t) override {
        co_return core::fail("WebUI 未启用");
    }
    // Does nothing; the window changes seen in these tests come through `with_shell`.
    core::Status apply_overlay_window(routing::OverlayConfig&) override { return core::ok(); }
    core::Status start_overlay_drag() override { return core::ok(); }
    // Runs the work at once on the calling coroutine, against the one shell the test inspects.
    // `work` is taken by value, so the coroutine owns it for as long as it runs.
    asio::awaitable<core::Status> with_shell(std::function<core::Status(desktop::OverlayShell&)> work) override {
        co_return work(shell);
    }
};

// Commands are called by name through the fixture's registry. The host is passed with each call
// rather than registered, so a test can leave it out to act as a process without a desktop.
struct OverlayCommands : ::testing::Test {
    OverlayCommands() {
        desktop::register_pet_commands(fixture.registry);
        host->shell.monitor_list = {screen(1920, 1080, 1)};
        host->shell.primary = screen(1920, 1080, 1);
    }
    // Reads the config file again instead of the app's memory, so it proves that a command really
    // saved. A failed load marks the test as failed and returns defaults so that it can go on.
    OverlayConfig saved() {
        auto loaded =
            routing::settings::load_config(vorn::core::os::config_paths_in(fixture.home.config_dir()).config_file);
        EXPECT_TRUE(loaded.has_value());
        return loaded ? loaded->config.overlay : OverlayConfig{};
    }
    CommandFixture fixture;
    std::shared_ptr<StandInHost> host = std::make_shared<StandInHost>();
};

// The values lie just outside the limits, on both sides for the height. A refusal must come before
// any effect, so shell calls, events, the config in memory and the file are all checked.
TEST_F(OverlayCommands, RefusedSettingsTouchNoWindowAndStoreNothing) {
    struct Case {
        const char* patch;
        const char* text;
    } cases[] = {
        {R"({"patch":{"opacity":0.05}})", "error: 立绘不透明度需在 0.1~1.0 之间"},
        {R"({"patch":{"height":39.9}})", "error: 悬浮窗尺寸超出合理范围"},
        {R"({"patch":{"height":420.1}})", "error: 悬浮窗尺寸超出合理范围"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(fixture.answer("patch_overlay_config", c.patch, host), c.text) << c.patch;
    }
    EXPECT_TRUE(host->shell.calls.empty());
    EXPECT_TRUE(host->events.empty());
    EXPECT_EQ(fixture.app.config_copy().overlay, OverlayConfig{});
    EXPECT_EQ(saved(), OverlayConfig{});
}

TEST_F(OverlayCommands, PatchOpensStoresSendsAndSaves) {
    ASSERT_EQ(fixture.answer("patch_overlay_config", R"({"patch":{"opacity":1.0,"width":800,"pet_quiet":true}})", host),
              "null");
    ASSERT_TRUE(host->shell.has_window("overlay"));
    // Starts from the defaults and sets only the patched fields plus the place the sync fills in,
    // so the comparison also catches a change to any other field.
    OverlayConfig want;
    want.opacity = 1.0;
    want.width = 800;
    want.pet_quiet = true;
    // The unset place becomes the default for the new width: 1920 - 16 - 800 = 1104.
    want.x = 1920 - 16 - 800;
    want.y = 896;
    EXPECT_EQ(fixture.app.config_copy().overlay, want);
    EXPECT_EQ(saved(), want);
    ASSERT_EQ(host->events.size(), 1u);
    EXPECT_TRUE(host->events[0].starts_with("vorn://overlay-config-changed {\"enabled\":true,")) << host->events[0];
    EXPECT_NE(host->events[0].find("\"pet_quiet\":true"), std::string::npos) << host->events[0];
    auto got = parsed(fixture.answer("get_overlay_config", "{}", host));
    EXPECT_EQ(member(got, "x"), std::to_string(want.x));
    EXPECT_EQ(member(got, "pet_quiet"), "true");

    // Disabling closes the window and keeps every other field.
    ASSERT_EQ(fixture.answer("patch_overlay_config", R"({"patch":{"enabled":false,"edit":null}})", host), "null");
    EXPECT_FALSE(host->shell.has_window("overlay"));
    want.enabled = false;
    EXPECT_EQ(saved(), want);

    // set_overlay_config takes the whole record.
    OverlayConfig whole;
    whole.x = 100;
    whole.y = 200;
    std::string cfg_json = core::json::write(core::record::to_value(whole));
    ASSERT_EQ(fixture.answer("set_overlay_config", "{\"cfg\":" + cfg_json + "}", host), "null");
    EXPECT_EQ(host->shell.windows.at("overlay").position, (Point{100, 200}));
    EXPECT_EQ(saved(), whole);
}

// The window is put into the shell directly, as if the user had dragged it there. Finishing the
// drag is what brings the stored place in line.
TEST_F(OverlayCommands, FinishDragStoresThePlaceAndAnswersIt) {
    host->shell.windows["overlay"].position = {20, 500};
    host->shell.windows["overlay"].size = {198, 168};
    EXPECT_EQ(fixture.answer("pet_finish_drag", R"({"snap":false})", host), "[20,500]");
    EXPECT_EQ(saved().x, 20);
    // The gap of 20 is within the snap distance, so the snapped 16 is answered, stored and sent,
    // not the place where the window was dropped.
    EXPECT_EQ(fixture.answer("pet_finish_drag", R"({"snap":true})", host), "[16,500]");
    EXPECT_EQ((Point{saved().x, saved().y}), (Point{16, 500}));
    ASSERT_EQ(host->events.size(), 2u);
    EXPECT_NE(host->events[1].find("\"x\":16,\"y\":500"), std::string::npos) << host->events[1];

    EXPECT_EQ(fixture.answer("pet_roam_to", R"({"x":5000,"y":5000})", host), "[1706,896]");
    auto cursor = parsed(fixture.answer("pet_global_cursor", "{}", host));
    ASSERT_TRUE(cursor.is_array());
    EXPECT_EQ(cursor.as_array().at(0).as_f64(), -1706.0);
    EXPECT_EQ(cursor.as_array().at(1).as_f64(), -896.0);
    EXPECT_EQ(fixture.answer("pet_set_clickable", R"({"enabled":true})", host), "null");
    EXPECT_EQ(fixture.answer("open_settings_tab", R"({"tab":"overlay"})", host), "null");
    EXPECT_EQ(host->events.back(), "vorn://navigate-settings \"overlay\"");
    EXPECT_EQ(fixture.answer("pet_close_menu", "{}", host), "null");
    // No menu was opened in this test; the closed event is sent all the same.
    EXPECT_EQ(host->shell.events.back(), "vorn://pet-menu-closed null");

    host->shell.windows.clear();
    EXPECT_EQ(fixture.answer("pet_finish_drag", R"({"snap":true})", host), "error: 悬浮窗不存在");
    EXPECT_EQ(fixture.answer("pet_open_menu", "{}", host), "error: 悬浮窗不存在");
    // Without the desktop: no window to reach.
    EXPECT_EQ(fixture.answer("pet_roam_to", R"({"x":1,"y":1})"), "error: 悬浮窗不存在");
    // Closing the menu succeeds even without a host, unlike the roam above, which needs a window.
    EXPECT_EQ(fixture.answer("pet_close_menu", "{}"), "null");
}

}  // namespace
}  // namespace vorn::test
