// The real program under Xvfb: the main window, the embedded pages, the bridge and the
// allow-list as pages meet them, and the launcher.

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <thread>
#include <sstream>
#include <string>
#include <vector>

#include "core/json/parse.hpp"
#include "core/json/write.hpp"
#include "desktop/desktop_session.hpp"
#include "support/loopback_socket.hpp"

namespace vorn::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Fixture for the window tests. GoogleTest builds a new one for every test, so no test sees
// another's session object; starts made within one test share its config folder, which the tests
// that start the program twice depend on.
class DesktopWindow : public ::testing::Test {
protected:
    // GTEST_SKIP returns from here and GoogleTest then leaves the test body out, so the bodies may
    // take a ready session for granted.
    void SetUp() override {
        if (!session_.ready()) GTEST_SKIP() << session_.skip_reason();
    }
    // The run is not used to pick a window: the session does the lookup. With two programs
    // started, the result does not tell which of them owns the window.
    std::string main_window(ProgramRun&) { return session_.main_window(); }
    DesktopSession session_;
};

// Starts with no saved size, checks the opening geometry, waits for painted content, then asks for
// one size below the limits and one above them.
TEST_F(DesktopWindow, MainWindowShowsTheEmbeddedPagesWithinItsSizeLimits) {
    ProgramRun run = session_.start_vorn();
    std::string id = main_window(run);
    ASSERT_FALSE(id.empty()) << DesktopSession::read_file(run.err);
    EXPECT_EQ(session_.windows_named("ORVEL").size(), 1u);
    Geometry g = session_.geometry(id);
    EXPECT_TRUE(g.viewable);
    EXPECT_EQ(g.width, 1040);
    EXPECT_EQ(g.height, 730);

    // The page's module script ran: the window is not one flat background colour. A loaded machine
    // may take a while to paint the first frame, so the screenshot is retaken until it shows one.
    std::string crop = std::to_string(g.width) + "x" + std::to_string(g.height) + "+" + std::to_string(g.x) + "+" +
                       std::to_string(g.y);
    // Both live outside the lambda so that the check after the wait can report the last attempt's
    // count and picture.
    fs::path shot;
    int colours = 0;
    DesktopSession::wait_until(
        [&] {
            shot = session_.screenshot("main-window-embedded");
            // `%k` prints the number of distinct colours in the crop. Output without a leading
            // number becomes 0 through atoi, so a failed conversion counts as not painted yet and
            // is retried.
            colours = std::atoi(
                session_.x({"convert", shot.string(), "-crop", crop, "+repage", "-format", "%k", "info:"}).c_str());
            return colours > 1;
        },
        30s);
    EXPECT_GT(colours, 1) << "the page did not render (" << shot << ")";

    // The size hints hold against the window manager's resizes.
    struct Resize {
        // Requested size, then the size expected after clamping: 800x600 must grow to the minimum
        // 960x674, and 1400x1000 must shrink to the maximum 1200x960.
        int w, h, want_w, want_h;
    } resizes[] = {{800, 600, 960, 674}, {1400, 1000, 1200, 960}};
    for (const Resize& r : resizes) {
        session_.x({"xdotool", "windowsize", id, std::to_string(r.w), std::to_string(r.h)});
        // The resize takes effect some time after xdotool returns, so the geometry is polled
        // rather than read once.
        bool settled = DesktopSession::wait_until(
            [&] {
                Geometry now = session_.geometry(id);
                return now.width == r.want_w && now.height == r.want_h;
            },
            5s);
        Geometry now = session_.geometry(id);
        EXPECT_TRUE(settled) << r.w << "x" << r.h << " gave " << now.width << "x" << now.height;
    }
    EXPECT_EQ(session_.stop(run), 0);
    EXPECT_EQ(console_faults(run.err), std::vector<std::string>{});
}

// A scripted page works through a list of calls and reports each result as a tagged line in the
// program's error output. The test supplies the one real mouse click, stops the program, and then
// judges the collected lines, the opened addresses and the loopback server.
TEST_F(DesktopWindow, PagesReachTheProgramThroughTheBridge) {
    // A server on loopback the page tries to navigate to: it must never be asked.
    const auto listener = vorn::test::listen_on_loopback(SOCK_NONBLOCK);
    // The socket is non-blocking so that the accept at the end returns at once when nobody has
    // connected.
    ASSERT_GE(listener.fd, 0);
    const int server = listener.fd;
    std::string elsewhere = "http://127.0.0.1:" + std::to_string(listener.port) + "/";

    // Order matters here: the first event is emitted while L1 listens and the second after it was
    // removed, with pauses so that a delivery can arrive before the next step. The final
    // get_status comes after the navigation attempt and shows that the page and its bridge still
    // work.
    std::string calls = R"([
      {"tag": "label", "do": "label"},
      {"tag": "status", "do": "invoke", "cmd": "get_status", "args": {}},
      {"tag": "status-extra", "do": "invoke", "cmd": "get_status", "args": {"extra": 1, "runtime": "x", "app": "y"}},
      {"tag": "settings-empty", "do": "invoke", "cmd": "update_gateway_settings", "args": {}},
      {"tag": "two", "do": "all", "steps": [
        {"do": "invoke", "cmd": "get_status", "args": {}},
        {"do": "invoke", "cmd": "get_status", "args": {}}]},
      {"tag": "unknown", "do": "invoke", "cmd": "get_statusx", "args": {}},
      {"tag": "set-position", "do": "shell", "key": "shell:window|set_position", "args": {"x": 0, "y": 0}},
      {"tag": "image", "do": "shell", "key": "shell:image|from_path", "args": {"path": "/etc/passwd"}},
      {"tag": "title", "do": "shell", "key": "shell:window|title", "args": {}},
      {"tag": "listen", "do": "listen", "event": "t-event", "as": "L1"},
      {"tag": "emit-1", "do": "emit", "event": "t-event", "payload": {"n": 1}},
      {"tag": "wait-1", "do": "wait", "ms": 300},
      {"tag": "unlisten", "do": "unlisten", "as": "L1"},
      {"tag": "emit-2", "do": "emit", "event": "t-event", "payload": {"n": 2}},
      {"tag": "wait-2", "do": "wait", "ms": 300},
      {"tag": "open", "do": "shell", "key": "shell:launcher|open", "args": {"url": "https://ab.example/x"}},
      {"tag": "open-file", "do": "shell", "key": "shell:launcher|open", "args": {"url": "file:///etc/passwd"}},
      {"tag": "click", "do": "click"},
      {"tag": "navigate", "do": "navigate", "href": ")" + elsewhere + R"("},
      {"tag": "after", "do": "invoke", "cmd": "get_status", "args": {}}
    ])";
    fs::path pages = session_.pages_with(calls);
    ProgramRun run = session_.start_vorn({{"VORN_FRONTEND_DIR", pages.string()}});
    std::string id = main_window(run);
    ASSERT_FALSE(id.empty()) << DesktopSession::read_file(run.err);
    // Parses the output afresh on every call, because the program is still writing to it while
    // this is polled.
    auto has_tag = [&](std::string_view tag) {
        for (const auto& v : page_lines(run.err)) {
            if (const std::string* t = v.get_string("tag"); t && *t == tag) return true;
        }
        return false;
    };
    // The page announces when it is ready for the click; a click sent earlier could be lost, and
    // the script would not get past that step.
    ASSERT_TRUE(DesktopSession::wait_until([&] { return has_tag("ready-for-click"); }, 60s))
        << DesktopSession::read_file(run.err);
    // With `--window` the coordinates count from the window's own corner, so the click does not
    // depend on where the window was placed.
    session_.x({"xdotool", "mousemove", "--window", id, "100", "50", "click", "1"});
    ASSERT_TRUE(DesktopSession::wait_until([&] { return page_done(run.err); }, 60s))
        << DesktopSession::read_file(run.err);
    std::string config_before = DesktopSession::read_file(session_.config_dir() / "config.toml");
    session_.screenshot("main-window-bridge");
    std::this_thread::sleep_for(300ms);  // the launcher's detached starts
    // The output is collected after the exit, so the lines gathered below are the complete set.
    EXPECT_EQ(session_.stop(run), 0);

    // A multimap, because a listener's tag appears once per delivered event; a plain map would
    // hide a second delivery to L1.
    std::multimap<std::string, core::json::Value> by_tag;
    for (auto& v : page_lines(run.err)) {
        if (const std::string* tag = v.get_string("tag")) by_tag.emplace(*tag, v);
    }
    // Gives a pointer into by_tag, or null when the tag is missing or its line has no "ok".
    // Callers assert on null before they dereference it.
    auto ok = [&](const std::string& tag) -> const core::json::Value* {
        auto it = by_tag.find(tag);
        return it == by_tag.end() ? nullptr : it->second.find("ok");
    };
    // Never returns an empty string: without an error it gives a text starting with "(no error",
    // which the open-file check below relies on.
    auto err = [&](const std::string& tag) -> std::string {
        auto it = by_tag.find(tag);
        const std::string* e = it == by_tag.end() ? nullptr : it->second.get_string("err");
        return e ? *e : "(no error for " + tag + ")";
    };
    ASSERT_NE(ok("label"), nullptr);
    EXPECT_EQ(ok("label")->as_string(), "main");

    // get_status answers the configured port, extra members and "runtime"/"app" ignored.
    auto config = DesktopSession::read_file(session_.config_dir() / "config.toml");
    // The leading newline ties the match to the start of a line, so a longer key ending in "port"
    // is not taken. The pattern is 8 characters long; from "\nport = 8080\n" the rest begins at
    // "8080", and stoull stops at the first non-digit.
    std::string port_line = config.substr(config.find("\nport = ") + 8);
    std::uint64_t configured = std::stoull(port_line);
    // The steps of the "two" entry report under its tag plus their index, hence two.0 and two.1.
    for (const char* tag : {"status", "status-extra", "two.0", "two.1", "after"}) {
        const core::json::Value* status = ok(tag);
        ASSERT_NE(status, nullptr) << tag << ": " << err(tag);
        ASSERT_NE(status->find("preferred_port"), nullptr) << core::json::write(*status);
        EXPECT_EQ(status->find("preferred_port")->as_u64(), configured) << tag;
    }
    EXPECT_EQ(err("settings-empty"), "命令 update_gateway_settings 缺少参数 input");
    EXPECT_EQ(config, config_before);
    EXPECT_EQ(err("unknown"), "Command get_statusx not allowed by ACL");
    // Two kinds of refusal are told apart: a command that the allow-list rejects, and one that is
    // reported as not found.
    EXPECT_EQ(err("set-position"), "Command shell:window|set_position not allowed by ACL");
    EXPECT_EQ(err("image"), "Command shell:image|from_path not found");
    ASSERT_NE(ok("title"), nullptr) << err("title");
    EXPECT_EQ(ok("title")->as_string(), "ORVEL");

    // The listener got the first event only.
    auto events = by_tag.equal_range("L1");
    // Had the unlisten failed, a second payload {"n":2} would stand in this list.
    std::vector<std::string> payloads;
    for (auto it = events.first; it != events.second; ++it) payloads.push_back(core::json::write(*it->second.find("payload")));
    EXPECT_EQ(payloads, std::vector<std::string>{R"({"n":1})"});

    // The launcher: the admitted address and the clicked link, nothing else.
    EXPECT_NE(ok("open"), nullptr) << err("open");
    EXPECT_FALSE(err("open-file").starts_with("(no error"));
    // An exact comparison, so an extra, missing or reordered address fails. The first line comes
    // from the "open" step and the second from the clicked link; the file: address must leave no
    // line.
    EXPECT_EQ(DesktopSession::read_file(session_.opened_file()), "https://ab.example/x\nhttps://ab.example/blank\n");
    ASSERT_NE(ok("click"), nullptr);
    EXPECT_TRUE(ok("click")->as_string().starts_with("vorn-app://localhost/"));
    ASSERT_NE(ok("navigate"), nullptr);
    EXPECT_TRUE(ok("navigate")->as_string().starts_with("vorn-app://localhost/"));
    // The kernel completes connections to a listening socket before accept is called, so one made
    // at any time during the run would still be queued here. A negative result means the queue is
    // empty.
    int asked = ::accept(server, nullptr, nullptr);
    EXPECT_LT(asked, 0) << "the page reached the loopback server";
    if (asked >= 0) ::close(asked);
    ::close(server);
    EXPECT_EQ(console_faults(run.err), std::vector<std::string>{});
}


// True once a line with this tag has been written to the given output file; it rereads the file,
// so it can be polled.
bool has_tag(const fs::path& out, std::string_view tag) {
    for (const auto& v : page_lines(out)) {
        if (const std::string* t = v.get_string("tag"); t && *t == tag) return true;
    }
    return false;
}

// Log text that must be absent after a quit; both closing tests search for it.
constexpr std::string_view quit_fallback = "quit fallback";

// Closes the window, checks that the program lives on with the window hidden, then starts the
// program again and expects the first one's window to return.
TEST_F(DesktopWindow, ClosingMainHidesItToTheTrayAndANewStartBringsItBack) {
    fs::path pages = session_.pages_with(R"([
      {"tag": "listen", "do": "listen", "event": "vorn://close-to-tray", "as": "C"}
    ])");
    ProgramRun run = session_.start_vorn({{"VORN_FRONTEND_DIR", pages.string()}});
    std::string id = main_window(run);
    ASSERT_FALSE(id.empty()) << DesktopSession::read_file(run.err);
    // The page's listener has to be registered before the window is closed, or the close-to-tray
    // event would go unrecorded.
    ASSERT_TRUE(DesktopSession::wait_until([&] { return page_done(run.err); }, 60s)) << DesktopSession::read_file(run.err);

    session_.x({"wmctrl", "-c", "ORVEL"});
    EXPECT_TRUE(DesktopSession::wait_until([&] { return session_.windows_named("ORVEL").empty(); }, 10s));
    EXPECT_TRUE(DesktopSession::wait_until([&] { return has_tag(run.err, "C"); }, 10s)) << DesktopSession::read_file(run.err);
    // The old id can still be queried but is not viewable: the window was hidden, not destroyed.
    EXPECT_FALSE(session_.geometry(id).viewable);
    // No exit status within 300 ms means that the program is still running.
    EXPECT_EQ(session_.wait_exit(run, 300ms), std::nullopt);

    ProgramRun later = session_.start_vorn({{"VORN_FRONTEND_DIR", pages.string()}});
    // The second start ends by itself with status 0 while the first keeps running. The unchanged
    // window id below shows that the existing window came back instead of a new one.
    EXPECT_EQ(session_.wait_exit(later, 20s), std::optional<int>(0)) << DesktopSession::read_file(later.err);
    EXPECT_EQ(main_window(run), id);

    // SIGTERM quits as the tray's quit does: the exit hook runs, the status is 0.
    EXPECT_EQ(session_.stop(run), 0);
    EXPECT_EQ(session_.log_text().find(quit_fallback), std::string::npos);
}

// The first run is there to produce a config.toml to edit. It must have ended before the second
// start, since a start beside a running program merely hands over to it and exits.
TEST_F(DesktopWindow, ClosingMainQuitsWhenCloseToTrayIsOff) {
    ProgramRun first = session_.start_vorn();
    ASSERT_FALSE(main_window(first).empty()) << DesktopSession::read_file(first.err);
    EXPECT_EQ(session_.stop(first), 0);
    fs::path config_file = session_.config_dir() / "config.toml";
    std::string config = DesktopSession::read_file(config_file);
    auto at = config.find("close_to_tray = true");
    ASSERT_NE(at, std::string::npos) << config;
    // 20 is the length of "close_to_tray = true", so exactly that setting is replaced and the rest
    // of the file stays as written.
    config.replace(at, 20, "close_to_tray = false");
    // The temporary stream closes at the end of the statement, so the edit is on disk before the
    // program starts.
    std::ofstream(config_file, std::ios::trunc) << config;

    ProgramRun run = session_.start_vorn();
    ASSERT_FALSE(main_window(run).empty()) << DesktopSession::read_file(run.err);
    session_.x({"wmctrl", "-c", "ORVEL"});
    // Nothing here signals the program: closing the window alone must end it, with status 0.
    EXPECT_EQ(session_.wait_exit(run, 20s), std::optional<int>(0)) << DesktopSession::read_file(run.err);
    EXPECT_EQ(session_.log_text().find(quit_fallback), std::string::npos);
}

// Covers both directions: a saved size is applied at the start, and a later resize is saved.
TEST_F(DesktopWindow, MainRemembersItsSize) {
    fs::path state = session_.config_dir() / "window-state.json";
    // The array form is accepted on reading, while the program itself writes an object. That
    // difference makes a needless write-back visible below, even if the size were the same.
    std::ofstream(state) << "[1000, 700]";
    ProgramRun run = session_.start_vorn();
    std::string id = main_window(run);
    ASSERT_FALSE(id.empty()) << DesktopSession::read_file(run.err);
    EXPECT_TRUE(DesktopSession::wait_until(
        [&] {
            Geometry g = session_.geometry(id);
            return g.width == 1000 && g.height == 700;
        },
        10s));
    // The window's answer to the restore is not written back.
    std::this_thread::sleep_for(2s);
    EXPECT_EQ(DesktopSession::read_file(state), "[1000, 700]");

    // 1100x760 lies within the limits of 960x674 to 1200x960, so it is not clamped and the saved
    // numbers match the request.
    session_.x({"xdotool", "windowsize", id, "1100", "760"});
    std::string want = R"({"width":1100.0,"height":760.0})";
    EXPECT_TRUE(DesktopSession::wait_until([&] { return DesktopSession::read_file(state) == want; }, 10s))
        << DesktopSession::read_file(state);
    EXPECT_EQ(session_.stop(run), 0);
}

}  // namespace
}  // namespace vorn::test
