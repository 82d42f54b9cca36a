// The real program under Xvfb with a compositor: the mascot's overlay window as it opens, what
// its page may call, clicks passing through it, its opacity, moving and snapping it, its menu,
// hiding it, and the real mascot pages drawn.

#include <gtest/gtest.h>

#include <array>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <thread>
#include <sstream>
#include <string>
#include <vector>

#include "core/json/parse.hpp"
#include "core/json/write.hpp"
#include "core/process/run.hpp"
#include "desktop/desktop_session.hpp"

namespace vorn::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The page line tagged `tag`, once printed.
std::optional<core::json::Value> line_tagged(const fs::path& err, std::string_view tag) {
    // Listener and click lines carry a tag as well, so those with an "event" or "click" field are
    // passed over. The first match wins.
    for (const auto& v : page_lines(err)) {
        const std::string* t = v.get_string("tag");
        if (t && *t == tag && !v.find("event") && !v.find("click")) return v;
    }
    return std::nullopt;
}

// Waits for the line tagged `tag` and answers its result as compact JSON ("err: <text>" for an error).
std::string result_of(const fs::path& err, std::string_view tag, std::chrono::milliseconds limit = 60s) {
    // The predicate stores the line it finds, so there is no second read after the wait. A timeout
    // gives the text "<no line ...>", which makes a failed comparison show which call did not
    // report. For example, a line with "ok":[800,400] yields "[800,400]".
    std::optional<core::json::Value> line;
    DesktopSession::wait_until([&] { return (line = line_tagged(err, tag)).has_value(); }, limit);
    if (!line) return "<no line " + std::string(tag) + ">";
    if (const auto* ok = line->find("ok")) return core::json::write(*ok);
    if (const auto* e = line->get_string("err")) return "err: " + *e;
    return core::json::write(*line);
}

// The lines a listener or click recorder tagged `tag` printed.
std::vector<core::json::Value> lines_of(const fs::path& err, std::string_view tag, std::string_view kind) {
    // `kind` is the field that has to be present, "event" or "click". The list grows during a run,
    // so callers compare counts or take the last entry.
    std::vector<core::json::Value> out;
    for (const auto& v : page_lines(err)) {
        const std::string* t = v.get_string("tag");
        if (t && *t == tag && v.find(kind)) out.push_back(v);
    }
    return out;
}

void append(const fs::path& file, const std::string& text) {
    // Append mode keeps the rules already in the file, whereas write() below replaces the whole
    // content.
    std::ofstream out(file, std::ios::app | std::ios::binary);
    out << text;
}
void write(const fs::path& file, const std::string& text) {
    std::ofstream out(file, std::ios::binary);
    out << text;
}

// Runs each test in a desktop session with a compositor, without which the overlay's transparency
// and opacity could not be seen in a screenshot. Tests write page scripts with pages(), start the
// program, and then compare what the pages printed with what the X tools report.
class OverlayWindow : public ::testing::Test {
protected:
    void SetUp() override {
        // GTEST_SKIP leaves SetUp at once and the test body is not run, so a machine without the
        // tools reports a skip and not a failure.
        if (!session_.ready()) GTEST_SKIP() << session_.skip_reason();
        if (!core::process::find_program("xcompmgr")) GTEST_SKIP() << "xcompmgr is not installed (scripts/install-deps)";
        compositor_ = session_.start_program({"xcompmgr"});
    }

    // The test pages with the three windows' calls; `main`'s page is painted a colour of its own.
    fs::path pages(const std::string& main_calls, const std::string& overlay_calls, const std::string& menu_calls) {
        fs::path dir = session_.pages_with(main_calls);
        // The calls are pasted in as the module's default export, so each argument has to be a
        // valid JavaScript expression; "[]" means that the page does nothing.
        write(dir / "overlay_calls.js", "export default " + overlay_calls + ";\n");
        write(dir / "menu_calls.js", "export default " + menu_calls + ";\n");
        // Added at the end so that it wins over earlier rules of equal weight. #b03a2e is
        // 176,58,46 in decimal, the value the pixel checks look for.
        append(dir / "page.css", "html, body { background: #b03a2e; }\n");
        return dir;
    }

    // Waits until exactly one window has the title and answers its id. No match or several matches
    // keep it waiting, and a timeout gives an empty string, which callers have to check before
    // using the id.
    std::string window_titled(const std::string& title, std::chrono::milliseconds limit = 30s) {
        std::string id;
        DesktopSession::wait_until(
            [&] {
                auto ids = session_.windows_named(title);
                if (ids.size() == 1) id = ids[0];
                return !id.empty();
            },
            limit);
        return id;
    }

    bool settles_at(const std::string& id, int x, int y, std::chrono::milliseconds limit = 10s) {
        // Window moves take effect some time after the request, so the place is polled. Both
        // coordinates have to match in the same reading.
        return DesktopSession::wait_until(
            [&] {
                Geometry g = session_.geometry(id);
                return g.x == x && g.y == y;
            },
            limit);
    }

    std::string pixel(const fs::path& shot, int x, int y) {
        // ImageMagick prints the colour as text such as "srgb(176,58,46)"; the coordinates are
        // those of the whole screenshot.
        return session_.x({"convert", shot.string(), "-format",
                           "%[pixel:p{" + std::to_string(x) + "," + std::to_string(y) + "}]", "info:"});
    }

    void click_at(int x, int y) {
        session_.x({"xdotool", "mousemove", std::to_string(x), std::to_string(y)});
        // Gives the windows time to notice the pointer's new place before the button goes down.
        std::this_thread::sleep_for(200ms);
        session_.x({"xdotool", "click", "1"});
    }

    DesktopSession session_;
    ProgramRun compositor_;
};

// The expected place leaves a margin of 16: 1706 + 198 = 1904 and 896 + 168 = 1064, each 16 short
// of 1920 and 1080.
TEST_F(OverlayWindow, AFreshConfigurationOpensTheMascotAboveAtTheDefaultPlace) {
    // `main` waits for the overlay window before it asks for the configuration, so the answer can
    // be compared with the place of a window that is already open.
    fs::path dir = pages(R"([{"do":"await-window","label":"overlay"},{"tag":"cfg","do":"invoke","cmd":"get_overlay_config"}])",
                         R"([{"tag":"status","do":"invoke","cmd":"get_status"},
                             {"tag":"config","do":"invoke","cmd":"get_config"},
                             {"tag":"clickable","do":"invoke","cmd":"pet_set_clickable","args":{"enabled":true}},
                             {"tag":"link","do":"click","ms":20000}])",
                         "[]");
    ProgramRun run = session_.start_vorn({{"VORN_FRONTEND_DIR", dir.string()}});
    std::string id = window_titled("VORN 波米");
    ASSERT_FALSE(id.empty()) << DesktopSession::read_file(run.err);
    // Fatal, because the click further down is aimed by these coordinates.
    ASSERT_TRUE(settles_at(id, 1706, 896)) << session_.geometry(id).x << "," << session_.geometry(id).y;
    Geometry g = session_.geometry(id);
    EXPECT_EQ(g.width, 198);
    EXPECT_EQ(g.height, 168);
    std::string state = session_.x({"xprop", "-id", id, "_NET_WM_STATE"});
    EXPECT_NE(state.find("_NET_WM_STATE_ABOVE"), std::string::npos) << state;
    EXPECT_NE(state.find("_NET_WM_STATE_SKIP_TASKBAR"), std::string::npos) << state;

    auto cfg = core::json::parse(result_of(run.err, "cfg"));
    ASSERT_TRUE(cfg) << DesktopSession::read_file(run.err);
    EXPECT_EQ(cfg->find("x") ? cfg->find("x")->as_i64() : std::nullopt, 1706);
    EXPECT_EQ(cfg->find("y") ? cfg->find("y")->as_i64() : std::nullopt, 896);

    // The overlay's page holds the mascot's grants only.
    EXPECT_NE(result_of(run.err, "status").find("\"running\""), std::string::npos);
    // The same page had get_status answered just before, so this error comes from the permission
    // for this one command and not from a broken bridge.
    EXPECT_EQ(result_of(run.err, "config"), "err: Command get_config not allowed by ACL");
    // Has to succeed before the click below, which would otherwise pass through the overlay and
    // miss the link.
    ASSERT_EQ(result_of(run.err, "clickable"), "null");

    // A link on the overlay's page opens nothing.
    ASSERT_TRUE(DesktopSession::wait_until([&] { return line_tagged(run.err, "ready-for-click").has_value(); }, 30s));
    // 99 and 84 are half of the window's 198 by 168, so the click lands in its centre.
    click_at(1706 + 99, 896 + 84);
    // The address still names the overlay's own page, so the click did not navigate away.
    EXPECT_NE(result_of(run.err, "link").find("overlay.html"), std::string::npos);
    // Leaves time for an opener to run and record something; reading the file at once would prove
    // little.
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(DesktopSession::read_file(session_.opened_file()), "");
    EXPECT_EQ(session_.stop(run), 0);
}

// Compares three pixels: one 3 pixels inside the overlay's corner, one 3 pixels outside it, and
// one in its centre. A transparent corner has the same colour as the outside, while the centre
// differs.
TEST_F(OverlayWindow, TransparentCornersShowWhatLiesBehind) {
    // The overlay placed over `main` (painted its own colour) by the program itself.
    fs::path dir = pages("[]", "[]", "[]");
    ProgramRun run = session_.start_vorn({{"VORN_FRONTEND_DIR", dir.string()}});
    std::string main = window_titled("ORVEL");
    std::string overlay = window_titled("VORN 波米");
    ASSERT_FALSE(main.empty() || overlay.empty()) << DesktopSession::read_file(run.err);
    // `main` moved under the overlay's place.
    session_.x({"xdotool", "windowmove", main, "1400", "700"});
    // The move is not immediate, and the pixels tell nothing until `main` lies behind the
    // overlay's corner at 1706,896.
    ASSERT_TRUE(DesktopSession::wait_until([&] { return session_.geometry(main).x >= 1400; }, 10s));
    fs::path shot;
    std::string corner, outside, middle;
    // The result of the wait is not used: the last samples are checked one by one below, so a
    // timeout reports which of the three was wrong and names the screenshot.
    DesktopSession::wait_until(
        [&] {
            shot = session_.screenshot("overlay-transparent-corner");
            corner = pixel(shot, 1706 + 3, 896 + 3);
            outside = pixel(shot, 1706 - 3, 896 - 3);
            middle = pixel(shot, 1706 + 99, 896 + 84);
            // Once the page has drawn its mark.
            return corner == outside && outside.find("176,58,46") != std::string::npos && middle != outside;
        },
        30s);
    EXPECT_EQ(corner, outside) << shot;
    // Without this check, two equal pixels of the bare desktop would pass for a transparent
    // corner.
    EXPECT_NE(outside.find("176,58,46"), std::string::npos) << outside << " " << shot;
    EXPECT_NE(middle, outside) << "the overlay's own mark is drawn (" << shot << ")";
    EXPECT_EQ(session_.stop(run), 0);
}

// The colour "srgb(r,g,b)" (or "srgba(...)") ImageMagick reports for a pixel.
std::optional<std::array<int, 3>> colour_of(const std::string& pixel) {
    // Reading starts at the parenthesis, which makes "srgb(" and "srgba(" alike and ignores an
    // alpha value after the third number. Text without a parenthesis, or with fewer than three
    // whole numbers separated by commas, gives nullopt.
    std::array<int, 3> c{};
    auto open = pixel.find('(');
    if (open == std::string::npos || std::sscanf(pixel.c_str() + open, "(%d,%d,%d", &c[0], &c[1], &c[2]) != 3)
        return std::nullopt;
    return c;
}

// The page changes the opacity on its own clock. Its pauses of 8 seconds are longer than the 6
// seconds each step may poll, so a step can be seen before the next change replaces it.
TEST_F(OverlayWindow, TheMascotIsDrawnAtTheConfiguredOpacityAndFollowsChanges) {
    // The overlay's mark (#ffd166) over `main` (#b03a2e): at the default 0.7, then 1.0, then 0.3.
    fs::path dir = pages(R"([{"tag":"start","do":"await-window","label":"overlay"},
        {"do":"wait","ms":8000},
        {"tag":"full","do":"invoke","cmd":"patch_overlay_config","args":{"patch":{"opacity":1.0}}},
        {"do":"wait","ms":8000},
        {"tag":"faint","do":"invoke","cmd":"patch_overlay_config","args":{"patch":{"opacity":0.3}}}])",
                         "[]", "[]");
    ProgramRun run = session_.start_vorn({{"VORN_FRONTEND_DIR", dir.string()}});
    std::string main = window_titled("ORVEL");
    std::string overlay = window_titled("VORN 波米");
    ASSERT_FALSE(main.empty() || overlay.empty()) << DesktopSession::read_file(run.err);
    session_.x({"xdotool", "windowmove", main, "1400", "700"});
    ASSERT_TRUE(DesktopSession::wait_until([&] { return session_.geometry(main).x >= 1400; }, 10s));
    const std::array<int, 3> mark{255, 209, 102}, below{176, 58, 46};
    struct Step {
        const char* tag;
        double opacity;
    } steps[] = {{"start", 0.7}, {"full", 1.0}, {"faint", 0.3}};
    // Each step begins once its result line is printed, which keeps the screenshots in step with
    // the page's script.
    for (const Step& step : steps) {
        ASSERT_EQ(result_of(run.err, step.tag).rfind("err", 0), std::string::npos) << step.tag;
        // Ordinary alpha blending, rounded per channel. At 0.7 red is 0.7 * 255 + 0.3 * 176 =
        // 231.3, so 231, and the whole colour is 231,164,85. At 1.0 it is the mark itself, and at
        // 0.3 it is 200,103,63.
        std::array<int, 3> want{};
        for (int i = 0; i < 3; ++i)
            want[i] = static_cast<int>(std::lround(step.opacity * mark[i] + (1 - step.opacity) * below[i]));
        fs::path shot;
        std::string seen;
        // Allows a difference of 6 per channel for rounding. The three expected reds, 231, 255 and
        // 200, lie at least 24 apart, so one step cannot pass for another. An unreadable colour
        // counts as not there yet.
        auto near = [&] {
            shot = session_.screenshot("overlay-opacity-" + std::string(step.tag));
            seen = pixel(shot, 1706 + 99, 896 + 84);
            auto got = colour_of(seen);
            if (!got) return false;
            for (int i = 0; i < 3; ++i)
                if (std::abs((*got)[i] - want[i]) > 6) return false;
            return true;
        };
        EXPECT_TRUE(DesktopSession::wait_until(near, 6s))
            << step.tag << ": " << seen << ", wanted " << want[0] << "," << want[1] << "," << want[2] << " (" << shot
            << ")";
    }
    EXPECT_EQ(session_.stop(run), 0);
}

// One long script in `main` drives the overlay while the test clicks and measures between its
// calls. The checks have to keep the script's order, and each one waits for the result line of its
// call before acting.
TEST_F(OverlayWindow, MovedOverMainClicksPassThroughUntilClickableThenSnapsMenusAndHides) {
    // The listeners come first so that no event of the later calls is missed. The 6000 ms pauses
    // hold one clickable state while the test clicks and waits up to 4 seconds for the page to
    // report it.
    fs::path dir = pages(R"([
        {"do":"listen","event":"vorn://overlay-config-changed","as":"changed"},
        {"do":"listen","event":"vorn://pet-menu-opened","as":"opened"},
        {"do":"listen","event":"vorn://pet-menu-closed","as":"closed"},
        {"do":"listen","event":"vorn://navigate-settings","as":"nav"},
        {"do":"clicks","as":"main-click"},
        {"do":"await-window","label":"overlay"},
        {"tag":"roam","do":"invoke","cmd":"pet_roam_to","args":{"x":800,"y":400}},
        {"do":"wait","ms":6000},
        {"tag":"clickable-on","do":"invoke","cmd":"pet_set_clickable","args":{"enabled":true}},
        {"do":"wait","ms":6000},
        {"tag":"clickable-off","do":"invoke","cmd":"pet_set_clickable","args":{"enabled":false}},
        {"do":"wait","ms":6000},
        {"tag":"cursor","do":"invoke","cmd":"pet_global_cursor"},
        {"tag":"far","do":"invoke","cmd":"pet_roam_to","args":{"x":5000,"y":5000}},
        {"do":"wait","ms":1500},
        {"tag":"left","do":"invoke","cmd":"pet_roam_to","args":{"x":20,"y":500}},
        {"do":"wait","ms":1500},
        {"tag":"drag","do":"invoke","cmd":"pet_finish_drag","args":{"snap":true}},
        {"do":"wait","ms":1000},
        {"tag":"menu","do":"invoke","cmd":"pet_open_menu"},
        {"do":"wait","ms":8000},
        {"tag":"menu-again","do":"invoke","cmd":"pet_open_menu"},
        {"do":"wait","ms":8000},
        {"tag":"hide","do":"invoke","cmd":"patch_overlay_config","args":{"patch":{"enabled":false}}},
        {"tag":"tab","do":"invoke","cmd":"open_settings_tab","args":{"tab":"overlay"}},
        {"do":"wait","ms":1000}])",
                         R"([{"do":"clicks","as":"overlay-click"}])",
                         R"([{"do":"wait","ms":4000},{"tag":"menu-focus","do":"invoke","cmd":"focus_main_window"}])");
    ProgramRun run = session_.start_vorn({{"VORN_FRONTEND_DIR", dir.string()}});
    std::string main = window_titled("ORVEL");
    std::string overlay = window_titled("VORN 波米");
    ASSERT_FALSE(main.empty() || overlay.empty()) << DesktopSession::read_file(run.err);

    // Over `main`: a click at the overlay's centre reaches `main`'s page while the overlay lets
    // clicks through, the overlay's page once it is clickable, then `main` again.
    ASSERT_EQ(result_of(run.err, "roam"), "[800,400]") << DesktopSession::read_file(run.err);
    ASSERT_TRUE(settles_at(overlay, 800, 400));
    Geometry m = session_.geometry(main);
    // `main` has to lie behind the whole overlay, which reaches to 800 + 198 = 998 and 400 + 168 =
    // 568; otherwise a click passing through could land on something else.
    ASSERT_TRUE(m.x <= 800 && m.y <= 400 && m.x + m.width >= 998 && m.y + m.height >= 568)
        << "main at " << m.x << "," << m.y << " " << m.width << "x" << m.height;
    struct Click {
        const char* after;
        std::size_t to_main, to_overlay;
    } clicks[] = {{"roam", 1, 0}, {"clickable-on", 0, 1}, {"clickable-off", 1, 0}};
    for (const Click& c : clicks) {
        // The answer to "roam" is a position and was checked above; the two other calls answer
        // null.
        if (std::string(c.after) != "roam") {
            ASSERT_EQ(result_of(run.err, c.after), "null");
        }
        // The recorders' lines add up over the whole run, so each round counts from here.
        const std::size_t main_before = lines_of(run.err, "main-click", "click").size();
        const std::size_t overlay_before = lines_of(run.err, "overlay-click", "click").size();
        // The overlay's centre: 800 + 99 and 400 + 84.
        click_at(899, 484);
        auto main_got = [&] { return lines_of(run.err, "main-click", "click").size() - main_before; };
        auto overlay_got = [&] { return lines_of(run.err, "overlay-click", "click").size() - overlay_before; };
        // Ends at the first click reported by either page. Both counts are then compared, so a
        // click that reached the wrong page fails on both.
        DesktopSession::wait_until([&] { return main_got() + overlay_got() > 0; }, 4s);
        EXPECT_EQ(main_got(), c.to_main) << "after " << c.after;
        EXPECT_EQ(overlay_got(), c.to_overlay) << "after " << c.after;
    }
    // Falls into the script's pause before pet_global_cursor. The answer is relative to the
    // overlay's corner at 800,400: 100 - 800 = -700 and 100 - 400 = -300.
    session_.x({"xdotool", "mousemove", "100", "100"});
    auto cursor = core::json::parse(result_of(run.err, "cursor"));
    ASSERT_TRUE(cursor && cursor->is_array() && cursor->as_array().size() == 2);
    EXPECT_EQ(cursor->as_array()[0].as_f64(), -700.0);
    EXPECT_EQ(cursor->as_array()[1].as_f64(), -300.0);

    // Roaming keeps it on the screen; a drag's end snaps it to the edge and stores the place.
    EXPECT_EQ(result_of(run.err, "far"), "[1706,896]");
    EXPECT_TRUE(settles_at(overlay, 1706, 896));
    ASSERT_EQ(result_of(run.err, "left"), "[20,500]");
    EXPECT_TRUE(settles_at(overlay, 20, 500));
    // From x = 20 the left edge is the near one, so x becomes 16, the margin, and y stays at 500.
    EXPECT_EQ(result_of(run.err, "drag"), "[16,500]");
    EXPECT_TRUE(settles_at(overlay, 16, 500));
    std::string stored = DesktopSession::read_file(session_.config_dir() / "config.toml");
    EXPECT_NE(stored.find("x = 16"), std::string::npos) << stored;
    auto changed = lines_of(run.err, "changed", "event");
    // Fatal, because back() on an empty vector is undefined.
    ASSERT_FALSE(changed.empty());
    // Earlier moves may have sent events too; the last one has to carry the snapped place.
    EXPECT_EQ(changed.back().find("payload")->find("x")->as_i64(), 16);

    // The menu opens above the overlay and closes when `main` takes the focus after the grace.
    ASSERT_EQ(result_of(run.err, "menu"), "null");
    std::string menu = window_titled("波米", 10s);
    ASSERT_FALSE(menu.empty());
    Geometry g = session_.geometry(menu);
    EXPECT_EQ(g.width, 208);
    EXPECT_EQ(g.height, 252);
    // The menu's lower edge is 6 above the overlay's top: y = 500 - 252 - 6 = 242.
    EXPECT_EQ(g.y + 252 + 6, 500) << g.x << "," << g.y;
    // The right edges line up unless that would put the menu left of the screen. Here 16 + 198 -
    // 208 = 6, so 6 is expected and the limit of 0 does not apply.
    EXPECT_EQ(g.x, 16 + 198 - 208 < 0 ? 0 : 16 + 198 - 208);
    EXPECT_TRUE(DesktopSession::wait_until([&] { return !lines_of(run.err, "opened", "event").empty(); }, 5s));
    // Waits out the grace, within which a change of focus would not close the menu.
    std::this_thread::sleep_for(1500ms);
    Geometry main_now = session_.geometry(main);
    // A spot near the lower right corner of `main`, away from the overlay at the left edge. The
    // menu's page itself asks for `main` 4000 ms into its script, so the click has to come earlier
    // for the closing to be its doing.
    click_at(main_now.x + main_now.width - 60, main_now.y + main_now.height - 60);
    EXPECT_TRUE(DesktopSession::wait_until([&] { return session_.windows_named("波米").empty(); }, 5s));
    EXPECT_TRUE(DesktopSession::wait_until([&] { return !lines_of(run.err, "closed", "event").empty(); }, 5s));

    // From the menu's page, focus_main_window makes `main` the active window.
    ASSERT_EQ(result_of(run.err, "menu-again"), "null");
    std::string menu_again = window_titled("波米", 10s);
    ASSERT_FALSE(menu_again.empty());
    // xdotool ends its output with a newline, which has to go before the ids are compared.
    auto active_is = [&](const std::string& id) {
        std::string active = session_.x({"xdotool", "getactivewindow"});
        while (!active.empty() && std::isspace(static_cast<unsigned char>(active.back()))) active.pop_back();
        return active == id;
    };
    // The menu has to be seen active first; otherwise `main` could simply have kept the focus and
    // the next check would prove nothing.
    EXPECT_TRUE(DesktopSession::wait_until([&] { return active_is(menu_again); }, 5s));
    EXPECT_TRUE(DesktopSession::wait_until([&] { return active_is(main); }, 10s));

    // Hiding closes the overlay and keeps the other fields; the settings tab is asked of `main`.
    EXPECT_EQ(result_of(run.err, "hide"), "null");
    EXPECT_TRUE(DesktopSession::wait_until([&] { return session_.windows_named("VORN 波米").empty(); }, 10s));
    // The patch named `enabled` alone, so the x stored by the drag has to be there still.
    stored = DesktopSession::read_file(session_.config_dir() / "config.toml");
    EXPECT_NE(stored.find("enabled = false"), std::string::npos) << stored;
    EXPECT_NE(stored.find("x = 16"), std::string::npos) << stored;
    EXPECT_EQ(result_of(run.err, "tab"), "null");
    EXPECT_TRUE(DesktopSession::wait_until(
        [&] {
            auto nav = lines_of(run.err, "nav", "event");
            // The payload is compared as JSON text, hence the quotes inside the expected string.
            return !nav.empty() && core::json::write(*nav.back().find("payload")) == "\"overlay\"";
        },
        5s));
    EXPECT_EQ(session_.stop(run), 0);
}

// Size and margin both double: 198 becomes 396, and 1492 + 396 = 1888 is 32 short of 1920. With
// the height doubled to 336, 712 + 336 = 1048 is 32 short of 1080.
TEST_F(OverlayWindow, AtScaleTwoTheDefaultPlaceIsInDevicePixels) {
    fs::path dir = pages("[]", "[]", "[]");
    ProgramRun run = session_.start_vorn({{"VORN_FRONTEND_DIR", dir.string()}, {"GDK_SCALE", "2"}});
    std::string id = window_titled("VORN 波米");
    ASSERT_FALSE(id.empty()) << DesktopSession::read_file(run.err);
    EXPECT_TRUE(settles_at(id, 1492, 712)) << session_.geometry(id).x << "," << session_.geometry(id).y;
    EXPECT_EQ(session_.geometry(id).width, 396);
    EXPECT_EQ(session_.stop(run), 0);
}

// Sets no VORN_FRONTEND_DIR, so the program shows its own pages in place of the test pages.
TEST_F(OverlayWindow, TheRealBundleDrawsTheMascot) {
    ProgramRun run = session_.start_vorn();
    std::string id = window_titled("VORN 波米");
    ASSERT_FALSE(id.empty()) << DesktopSession::read_file(run.err);
    ASSERT_TRUE(settles_at(id, 1706, 896));
    // ImageMagick's width x height + x + y; it has to match the place asserted just above.
    std::string crop = "198x168+1706+896";
    fs::path shot;
    int colours = 0;
    DesktopSession::wait_until(
        [&] {
            shot = session_.screenshot("overlay-mascot");
            // "%k" is the number of different colours in the cropped area. Output that is not a
            // number becomes 0, so a failed capture is simply tried again.
            colours = std::atoi(
                session_.x({"convert", shot.string(), "-crop", crop, "+repage", "-format", "%k", "info:"}).c_str());
            return colours > 20;
        },
        30s);
    EXPECT_GT(colours, 20) << "the mascot is not drawn (" << shot << ")";
    EXPECT_EQ(session_.stop(run), 0);
    // Read after the program has ended, when its error output is complete.
    EXPECT_EQ(console_faults(run.err), std::vector<std::string>{});
}

}  // namespace
}  // namespace vorn::test
