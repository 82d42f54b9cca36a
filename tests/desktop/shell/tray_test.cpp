// The tray as a panel meets it: the item and its menu on the session's bus (the test is the
// StatusNotifierWatcher), the menu's actions, the middle click, and the fallback icon in a
// system-tray panel where no watcher runs.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <optional>
#include <thread>
#include <sstream>
#include <string>
#include <vector>

#include "core/process/run.hpp"
#include "desktop/desktop_session.hpp"
#include "desktop/status_watcher.hpp"
#include "support/free_port.hpp"

namespace vorn::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The status line of GET `path` on the loopback port, or 0 when nothing answers.
int http_status(std::uint16_t port, const std::string& path) {
    int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    // Every gateway in these tests is probed on loopback. A port nobody listens on refuses the
    // connection at once, so a return of 0 is how the tests see that the gateway is down.
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(s);
        return 0;
    }
    // "Connection: close" asks for one answer and no kept-alive connection. Only the start of that
    // answer is read below, since the status line comes first.
    std::string request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    (void)::write(s, request.data(), request.size());
    // The buffer is zeroed and the read leaves its last byte alone, so the text is terminated for
    // atoi whatever arrives.
    char buf[64] = {};
    ssize_t n = ::read(s, buf, sizeof buf - 1);
    ::close(s);
    // "HTTP/1.1 200" is 12 bytes: 9 for the version and its space, then 3 digits. Anything shorter
    // holds no full status and counts as no answer; otherwise the number starts at offset 9.
    if (n < 12) return 0;
    return std::atoi(buf + 9);
}

// Replaces the whole settings file, so nothing from an earlier call survives. `extra` lands
// between top-level keys and should hold only such keys: a table header in it would pull the
// `providers` line after it into that table.
void write_config(const fs::path& folder, std::uint16_t port, const std::string& extra) {
    fs::create_directories(folder);
    std::ofstream(folder / "config.toml") << "host = \"127.0.0.1\"\n"
                                          << "port = " << port << "\n"
                                          << "failover_enabled = false\n"
                                          << "autostart = false\n"
                                          << "autostart_gateway = false\n"
                                          << "port_fallback_enabled = false\n"
                                          << "gateway_watchdog_enabled = false\n"
                                          << "free_models_fetch_and_test = false\n"
                                          << extra << "\n"
                                          << "providers = []\n";
}

// Counts the page's reports in the program's stderr file that carry `tag`. The file only grows
// during a run, so callers keep an earlier count and wait for a larger one instead of expecting an
// exact number.
int count_tag(const fs::path& err, std::string_view tag) {
    int n = 0;
    for (const auto& v : page_lines(err)) {
        // A line without a string "tag" gives a null pointer here and is passed over.
        if (const std::string* t = v.get_string("tag"); t && *t == tag) ++n;
    }
    return n;
}

// Separators are kept as "-", so an index into the result is the line's place in the menu: 0 to 2
// are the status lines, 3 is the first separator or an error line.
std::vector<std::string> labels(const std::vector<MenuLine>& lines) {
    std::vector<std::string> out;
    for (const MenuLine& l : lines) out.push_back(l.separator ? "-" : l.label);
    return out;
}

// The window ids a listing of `xwininfo` names.
std::vector<std::string> window_ids(const std::string& listing) {
    std::vector<std::string> ids;
    std::istringstream lines(listing);
    for (std::string line; std::getline(lines, line);) {
        // Takes the first hexadecimal number of a line up to the next space: `0x1a00003 "title"`
        // gives "0x1a00003". With no space after it, the rest of the line is taken. The root
        // window's own id is listed too, which does no harm when two listings are compared.
        auto at = line.find("0x");
        if (at == std::string::npos) continue;
        auto end = line.find(' ', at);
        ids.push_back(line.substr(at, end - at));
    }
    return ids;
}

// A number of an `xwininfo` report (-1 when missing).
int info_number(const std::string& info, std::string_view key) {
    // `key` must include its colon, as the number is read right after it. atoi skips the blanks,
    // so "Width: 160" with the key "Width:" gives 160. The first match in the report wins.
    auto at = info.find(key);
    return at == std::string::npos ? -1 : std::atoi(info.c_str() + at + key.size());
}

// xwininfo reports IsViewable only when the window and all its ancestors are mapped, so a window
// hidden to the tray fails this while its id stays valid. An empty report also reads as not
// viewable.
bool viewable(DesktopSession& s, const std::string& id) {
    return s.x({"xwininfo", "-id", id}).find("IsViewable") != std::string::npos;
}

// Each test gets a new fixture object and with it its own session, so settings, home and bus are
// set up per test. Only the cases looped inside one test share a session.
class DesktopTray : public ::testing::Test {
protected:
    void SetUp() override {
        // A skip in SetUp keeps the test body from running, so the bodies can rely on a ready
        // session.
        if (!session_.ready()) GTEST_SKIP() << session_.skip_reason();
    }
    // Waits until the line `label` reads as `enabled`.
    bool line_is(StatusWatcher& w, const std::string& label, bool enabled) {
        return DesktopSession::wait_until(
            [&] {
                MenuLine l = w.line(label);
                // Id 0 stands for a label that is not in the menu. Without this check, waiting for
                // `enabled == false` could pass on a line that is missing.
                return l.id != 0 && l.enabled == enabled;
            },
            20s);
    }
    // Reads a variable as a newly opened login shell would see it, which shows what the takeover
    // left in the shell's start-up files. An unset variable gives "", while a run without a result
    // gives "?", so a check for "" cannot pass just because bash did not run.
    std::string shell_variable(const std::string& name) {
        core::process::RunOptions options;
        // HOME points into the session, so bash reads the start-up files there and not those of
        // the user who runs the tests.
        options.env = {{"HOME", (session_.root() / "home").string()}};
        options.timeout = 20s;
        // The `-l` matters: it makes bash a login shell, which reads the profile files. The name
        // is pasted into the command, so it must be a plain variable name.
        auto out = core::process::run({"bash", "-lc", "echo \"$" + name + "\""}, options);
        if (!out) return "?";
        std::string text = out->out.bytes();
        while (!text.empty() && text.back() == '\n') text.pop_back();
        return text;
    }
    DesktopSession session_;
};

TEST_F(DesktopTray, TheItemAndItsMenuServeThePanel) {
    // The watcher is on the bus before the program starts, so the tray item has somewhere to
    // register from the beginning.
    StatusWatcher watcher(session_.bus_address());
    ASSERT_TRUE(watcher.ready());
    const std::uint16_t port = free_port();
    // An older "Codex" entry stays as it is; no second Codex id is added.
    write_config(session_.config_dir(), port, "experimental_zen_dismissed = true\nactive_takeover_ids = [\"Codex\"]");
    // The page only listens. Each event it hears ends up in the program's stderr under "S" or "C",
    // where count_tag finds it.
    fs::path pages = session_.pages_with(R"([
      {"tag": "listen", "do": "listen", "event": "vorn://status-changed", "as": "S"},
      {"tag": "listen-close", "do": "listen", "event": "vorn://close-to-tray", "as": "C"}
    ])");
    ProgramRun run = session_.start_vorn({{"VORN_FRONTEND_DIR", pages.string()}});
    ASSERT_TRUE(watcher.wait_item(30s)) << DesktopSession::read_file(run.err);
    // The id is kept for the whole test, so the later checks prove that the same window is hidden
    // and shown again, not replaced by a new one.
    std::string id = session_.main_window();
    ASSERT_FALSE(id.empty()) << DesktopSession::read_file(run.err);

    EXPECT_EQ(watcher.item_property("Id"), std::optional<std::string>("vorn-tray"));
    EXPECT_EQ(watcher.item_property("Title"), std::optional<std::string>("VORN - vo gateway"));
    std::string icon = watcher.item_property("IconName").value_or("");
    std::string png = DesktopSession::read_file(icon);
    // A PNG starts with an 8-byte signature, then a 4-byte length and "IHDR"; width and height
    // follow at offset 16 with 4 bytes each. 24 bytes are therefore the least that the checks
    // below need.
    ASSERT_GE(png.size(), 24u) << icon;
    // The signature's first byte is not a letter, so the comparison starts at offset 1.
    EXPECT_EQ(png.substr(1, 3), "PNG");
    // The length 8 is given because the literal starts with a zero byte; without it the string
    // would be empty. Both numbers are big-endian, and 0x20 is 32.
    EXPECT_EQ(png.substr(16, 8), std::string("\0\0\0\x20\0\0\0\x20", 8));  // 32 by 32
    EXPECT_EQ(fs::path(icon).parent_path(), session_.runtime_dir() / "vorn" / "icons");

    // After the start-up task: restoring the older "Codex" takeover started the gateway, and
    // the menu says so without any action of its own.
    ASSERT_TRUE(line_is(watcher, "停止网关", true)) << DesktopSession::read_file(run.err);
    EXPECT_EQ(http_status(port, "/health"), 200);
    EXPECT_TRUE(DesktopSession::wait_until([&] { return watcher.line("接管：Codex 已接管").id != 0; }, 20s))
        << labels(watcher.layout())[2];
    // The full menu without an error has 14 lines, three of them separators. The indexes used
    // below, and the sizes 14 and 15 in the failed-release test, depend on this order.
    std::vector<MenuLine> lines = watcher.layout();
    EXPECT_EQ(labels(lines), (std::vector<std::string>{"服务：运行中", "模型：未配置", "接管：Codex 已接管", "-", "打开主窗口",
                                                       "启动网关", "停止网关", "-", "开启 Claude/Codex 接管",
                                                       "关闭 Claude/Codex 接管", "打开配置目录", "刷新状态", "-", "退出"}));
    // The status lines are only for reading, so they can never be clicked.
    for (std::size_t i : {0u, 1u, 2u}) EXPECT_FALSE(lines[i].enabled) << lines[i].label;
    // Index 5 is the start line. It is disabled while the gateway runs, the reverse of the stop
    // line.
    EXPECT_FALSE(lines[5].enabled);
    // Every refresh after an action changes the lines in place: a line keeps its id, so a
    // click on the menu a panel shows is never lost to a refresh that came just before it.
    const int quit_id = watcher.line("退出").id;

    // `refresh` tells the pages (the start-up's own event may come before or after it).
    ASSERT_TRUE(DesktopSession::wait_until([&] { return page_done(run.err); }, 60s)) << DesktopSession::read_file(run.err);
    // The page has finished its calls by now, so its listener is in place and the event of this
    // refresh cannot be missed.
    ASSERT_TRUE(watcher.click(watcher.line("刷新状态").id)) << watcher.last_error();
    ASSERT_TRUE(DesktopSession::wait_until([&] { return count_tag(run.err, "S") >= 1; }, 20s));
    // Gives a late start-up event time to arrive, so that it falls into the base count below and
    // is not taken for the result of the first stop.
    std::this_thread::sleep_for(1s);

    // stop, start, then stop again.
    int events = count_tag(run.err, "S");
    // `events` is captured by reference and moved forward at the end, so each call waits for an
    // event of its own. A failing ASSERT in a lambda leaves only the lambda; the test body goes on
    // after it.
    const auto stop_gateway = [&] {
        ASSERT_TRUE(watcher.click(watcher.line("停止网关").id)) << watcher.last_error();
        EXPECT_TRUE(line_is(watcher, "停止网关", false));
        EXPECT_TRUE(watcher.line("启动网关").enabled);
        EXPECT_NE(watcher.line("服务：已停止").id, 0);
        EXPECT_EQ(http_status(port, "/health"), 0);
        // Greater than, not equal to one more, because an action may be followed by several
        // events.
        EXPECT_TRUE(DesktopSession::wait_until([&] { return count_tag(run.err, "S") > events; }, 10s));
        events = count_tag(run.err, "S");
    };
    stop_gateway();
    ASSERT_TRUE(watcher.click(watcher.line("启动网关").id)) << watcher.last_error();
    EXPECT_TRUE(DesktopSession::wait_until([&] { return http_status(port, "/health") == 200; }, 20s));
    EXPECT_TRUE(line_is(watcher, "启动网关", false));
    EXPECT_TRUE(watcher.line("停止网关").enabled);
    EXPECT_EQ(watcher.line("服务：运行中").enabled, false);
    // The id check proves that the line is there; being disabled does not say that by itself.
    EXPECT_NE(watcher.line("服务：运行中").id, 0);
    EXPECT_TRUE(DesktopSession::wait_until([&] { return count_tag(run.err, "S") > events; }, 10s));
    events = count_tag(run.err, "S");
    // The gateway is stopped again so that the takeover below has to start it; otherwise its 200
    // would prove nothing.
    stop_gateway();

    // install_clients starts the gateway and takes both clients over; uninstall_clients undoes it.
    ASSERT_TRUE(watcher.click(watcher.line("开启 Claude/Codex 接管").id)) << watcher.last_error();
    EXPECT_TRUE(DesktopSession::wait_until([&] { return watcher.line("接管：Claude / Codex 已接管").id != 0; }, 30s))
        << labels(watcher.layout())[2] << DesktopSession::read_file(run.err);
    EXPECT_EQ(http_status(port, "/health"), 200);
    std::string config = DesktopSession::read_file(session_.config_dir() / "config.toml");
    // The older "Codex" keeps its spelling and place, and only "claude-code" is added. Starting
    // from an empty list the ids are "codex" and "claude-code", as the failed-release test
    // expects.
    EXPECT_NE(config.find(R"(active_takeover_ids = ["Codex", "claude-code"])"), std::string::npos) << config;
    EXPECT_EQ(shell_variable("ANTHROPIC_BASE_URL"), "http://127.0.0.1:" + std::to_string(port));
    ASSERT_TRUE(watcher.click(watcher.line("关闭 Claude/Codex 接管").id)) << watcher.last_error();
    EXPECT_TRUE(DesktopSession::wait_until([&] { return watcher.line("接管：未接管").id != 0; }, 30s));
    config = DesktopSession::read_file(session_.config_dir() / "config.toml");
    // The release also clears the older "Codex" spelling, not only the id added a moment ago.
    EXPECT_NE(config.find("active_takeover_ids = []"), std::string::npos) << config;
    EXPECT_EQ(shell_variable("ANTHROPIC_BASE_URL"), "");

    // Closed to the tray, back by the middle click and by `show`.
    session_.x({"wmctrl", "-c", "ORVEL"});
    EXPECT_TRUE(DesktopSession::wait_until([&] { return !viewable(session_, id); }, 10s));
    EXPECT_TRUE(DesktopSession::wait_until([&] { return count_tag(run.err, "C") >= 1; }, 10s));
    ASSERT_TRUE(watcher.secondary_activate());
    EXPECT_TRUE(DesktopSession::wait_until([&] { return viewable(session_, id); }, 10s));
    session_.x({"wmctrl", "-c", "ORVEL"});
    EXPECT_TRUE(DesktopSession::wait_until([&] { return !viewable(session_, id); }, 10s));
    ASSERT_TRUE(watcher.click(watcher.line("打开主窗口").id)) << watcher.last_error();
    EXPECT_TRUE(DesktopSession::wait_until([&] { return viewable(session_, id); }, 10s));
    // No exit status means the program is still running: closing its window twice only hid it.
    EXPECT_EQ(session_.wait_exit(run, 100ms), std::nullopt);

    // config_dir opens the folder.
    ASSERT_TRUE(watcher.click(watcher.line("打开配置目录").id)) << watcher.last_error();
    EXPECT_TRUE(DesktopSession::wait_until(
        [&] { return DesktopSession::read_file(session_.opened_file()).find(session_.config_dir().string()) != std::string::npos; },
        10s));

    // quit with the gateway up: status 0, the port closed after.
    ASSERT_TRUE(watcher.click(watcher.line("启动网关").id)) << watcher.last_error();
    ASSERT_TRUE(DesktopSession::wait_until([&] { return http_status(port, "/health") == 200; }, 20s));
    ASSERT_TRUE(line_is(watcher, "退出", true));
    EXPECT_EQ(watcher.line("退出").id, quit_id);
    ASSERT_TRUE(watcher.click(quit_id)) << watcher.last_error();
    EXPECT_EQ(session_.wait_exit(run, 60s), std::optional<int>(0)) << DesktopSession::read_file(run.err);
    EXPECT_EQ(http_status(port, "/health"), 0);
    EXPECT_EQ(session_.log_text().find("quit fallback"), std::string::npos);
}

// The menu follows the state however it changed: the start-up task that starts the gateway
// (autostart_gateway), and a page that starts it and tells the windows with
// "vorn://status-changed". No menu action runs before the lines are read.
TEST_F(DesktopTray, TheMenuShowsTheGatewayStartedWithoutAMenuAction) {
    struct Case {
        std::string name;
        bool autostart;
        std::string calls;
    };
    // In the second case the event is emitted after the gateway has been started, so a menu that
    // reads the state on that event finds it running. In the first the page makes no calls at all.
    const std::vector<Case> cases = {
        {"autostart", true, "[]"},
        {"page", false,
         R"([{"tag": "start", "do": "invoke", "cmd": "start_gateway", "args": {}},
             {"tag": "told", "do": "emit", "event": "vorn://status-changed", "payload": null}])"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new watcher for each case, so wait_item waits for this run's item and cannot be
        // satisfied by the one before.
        StatusWatcher watcher(session_.bus_address());
        ASSERT_TRUE(watcher.ready());
        const std::uint16_t port = free_port();
        // Writing the file anew also undoes the autostart edit of the first case, which would
        // otherwise start the gateway in the second.
        write_config(session_.config_dir(), port, "experimental_zen_dismissed = true");
        if (c.autostart) {
            const fs::path file = session_.config_dir() / "config.toml";
            std::string text = DesktopSession::read_file(file);
            const std::string off = "autostart_gateway = false";
            // The text must be in what write_config writes: if it were missing, find would give
            // npos and replace would throw std::out_of_range.
            text.replace(text.find(off), off.size(), "autostart_gateway = true");
            std::ofstream(file) << text;
        }
        ProgramRun run = session_.start_vorn({{"VORN_FRONTEND_DIR", session_.pages_with(c.calls).string()}});
        ASSERT_TRUE(watcher.wait_item(30s)) << DesktopSession::read_file(run.err);
        // The port is asked before the menu, so a failure tells a gateway that did not start from
        // a menu that did not follow.
        ASSERT_TRUE(DesktopSession::wait_until([&] { return http_status(port, "/health") == 200; }, 30s))
            << DesktopSession::read_file(run.err);
        EXPECT_TRUE(DesktopSession::wait_until([&] { return watcher.line("服务：运行中").id != 0; }, 20s))
            << labels(watcher.layout())[0] << DesktopSession::read_file(run.err);
        EXPECT_TRUE(line_is(watcher, "停止网关", true));
        EXPECT_TRUE(line_is(watcher, "启动网关", false));
        // Both cases share the session, so the program must be gone before the next one starts.
        EXPECT_EQ(session_.stop(run), 0);
        EXPECT_EQ(http_status(port, "/health"), 0);
    }
}

TEST_F(DesktopTray, TheProviderLineNamesTheActiveProvider) {
    StatusWatcher watcher(session_.bus_address());
    ASSERT_TRUE(watcher.ready());
    const std::uint16_t port = free_port();
    fs::create_directories(session_.config_dir());
    // Written by hand because write_config ends with `providers = []`, and TOML does not allow a
    // `[[providers]]` table after that. `active_provider_id` must come before the table header, or
    // it would belong to the provider.
    std::ofstream(session_.config_dir() / "config.toml")
        << "host = \"127.0.0.1\"\nport = " << port << "\nfailover_enabled = false\nautostart = false\n"
        << "active_provider_id = \"p1\"\n\n"
        << "[[providers]]\nid = \"p1\"\nname = \"Main upstream\"\nprovider = \"custom\"\n"
        << "base_url = \"http://127.0.0.1:9/v1\"\napi_key = \"sk-test\"\nmodel_name = \"m\"\nprotocol = \"openai\"\n"
        << "enabled = true\nstatus = \"Unknown\"\n";
    ProgramRun run = session_.start_vorn();
    ASSERT_TRUE(watcher.wait_item(30s)) << DesktopSession::read_file(run.err);
    // The line shows the provider's name, not its id "p1".
    EXPECT_TRUE(DesktopSession::wait_until([&] { return watcher.line("模型：Main upstream").id != 0; }, 20s))
        << labels(watcher.layout())[1];
    // SIGTERM with the tray's gateway up quits as the menu's quit does.
    ASSERT_TRUE(watcher.click(watcher.line("启动网关").id)) << watcher.last_error();
    ASSERT_TRUE(DesktopSession::wait_until([&] { return http_status(port, "/health") == 200; }, 20s));
    EXPECT_EQ(session_.stop(run), 0);
    EXPECT_EQ(http_status(port, "/health"), 0);
    EXPECT_EQ(session_.log_text().find("quit fallback"), std::string::npos);
}

TEST_F(DesktopTray, ATrayThatCannotBeBuiltFailsTheStart) {
    fs::create_directories(session_.runtime_dir() / "vorn");
    // A plain file takes the place of the folder that holds the tray's icons, so the folder cannot
    // be created. The stream is a temporary, closed at the end of the statement and so before the
    // program starts.
    std::ofstream(session_.runtime_dir() / "vorn" / "icons") << "not a folder";
    ProgramRun run = session_.start_vorn();
    EXPECT_EQ(session_.wait_exit(run, 30s), std::optional<int>(101));
    EXPECT_NE(DesktopSession::read_file(run.err).find("error while building VORN"), std::string::npos)
        << DesktopSession::read_file(run.err);
}

// A release whose save fails: the menu keeps the takeover line as the settings on disk have
// it (also after a refresh) and shows the error under the status lines, until a release that
// works. The panel's view of that menu is saved as a screenshot.
TEST_F(DesktopTray, AFailedReleaseShowsItsErrorAndTheStateOnDisk) {
    // Held in an optional so that the watcher can leave the bus and come back while the same
    // program keeps running.
    std::optional<StatusWatcher> watcher(std::in_place, session_.bus_address());
    ASSERT_TRUE(watcher->ready());
    const std::uint16_t port = free_port();
    write_config(session_.config_dir(), port, "experimental_zen_dismissed = true");
    ProgramRun run = session_.start_vorn();
    ASSERT_TRUE(watcher->wait_item(30s)) << DesktopSession::read_file(run.err);
    ASSERT_TRUE(line_is(*watcher, "开启 Claude/Codex 接管", true)) << DesktopSession::read_file(run.err);

    ASSERT_TRUE(watcher->click(watcher->line("开启 Claude/Codex 接管").id)) << watcher->last_error();
    std::string taken;
    ASSERT_TRUE(DesktopSession::wait_until(
        [&] {
            // The text is kept as the menu shows it, so the later checks compare with exactly this
            // line and need not know its wording.
            taken = labels(watcher->layout()).at(2);
            return taken != "接管：未接管" && taken.starts_with("接管：");
        },
        30s))
        << DesktopSession::read_file(run.err);
    const fs::path config_file = session_.config_dir() / "config.toml";
    const std::string config = DesktopSession::read_file(config_file);
    ASSERT_NE(config.find(R"(active_takeover_ids = ["codex", "claude-code"])"), std::string::npos) << config;
    const std::string gateway_url = "http://127.0.0.1:" + std::to_string(port);
    ASSERT_EQ(shell_variable("ANTHROPIC_BASE_URL"), gateway_url);

    // Saves cannot take the settings file's lock: the release fails before it touches a client.
    const fs::path lock = session_.config_dir() / "config.toml.lock";
    // The name must be free before the folder can be made; remove just returns false when there is
    // no lock file. A folder cannot be opened for writing, even by root, so the failure does not
    // depend on who runs the test.
    fs::remove(lock);
    fs::create_directory(lock);
    ASSERT_TRUE(watcher->click(watcher->line("关闭 Claude/Codex 接管").id)) << watcher->last_error();
    std::vector<std::string> shown;
    ASSERT_TRUE(DesktopSession::wait_until(
        [&] {
            shown = labels(watcher->layout());
            // The error goes in at index 3, after the three status lines and before the first
            // separator, which makes 15 lines out of 14.
            return shown.size() == 15 && shown[3].starts_with("关闭接管失败：");
        },
        30s))
        << (shown.size() > 3 ? shown[3] : std::string("no error line")) << DesktopSession::read_file(run.err);
    EXPECT_NE(shown[3].find("config.toml.lock"), std::string::npos) << shown[3];
    EXPECT_FALSE(watcher->line(shown[3]).enabled);
    // The failed release must leave all three places as they were: the menu line, the settings
    // file byte for byte, and the variable in a new shell.
    EXPECT_EQ(shown[2], taken);
    EXPECT_EQ(DesktopSession::read_file(config_file), config);
    EXPECT_EQ(shell_variable("ANTHROPIC_BASE_URL"), gateway_url);

    // A refresh reads the same state and keeps the error.
    ASSERT_TRUE(watcher->click(watcher->line("刷新状态").id)) << watcher->last_error();
    // The menu should look the same after the refresh as before it, so there is no change to wait
    // for and a fixed pause has to do.
    std::this_thread::sleep_for(1s);
    shown = labels(watcher->layout());
    ASSERT_EQ(shown.size(), 15u);
    EXPECT_EQ(shown[2], taken);
    EXPECT_TRUE(shown[3].starts_with("关闭接管失败：")) << shown[3];

    // The panel's view of that menu: the watcher goes, the icon falls back into a system-tray
    // panel, and a click there opens the menu.
    if (core::process::find_program("trayer")) {
        // The panel starts before the watcher goes, so there is a tray for the icon to move into.
        // Without trayer this block is passed over and the test goes on with its first watcher.
        ProgramRun panel = session_.start_program({"trayer", "--edge", "top", "--align", "right", "--widthtype",
                                                   "pixel", "--width", "160", "--heighttype", "pixel", "--height", "40",
                                                   "--expand", "false", "--transparent", "false"});
        watcher.reset();
        std::string icon;
        const bool embedded = DesktopSession::wait_until(
            [&] {
                auto ids = session_.windows_named("VORN - vo gateway");
                if (!ids.empty()) icon = ids[0];
                return !icon.empty();
            },
            20s);
        // EXPECT and not ASSERT, so that the panel is still stopped and the watcher restored when
        // the icon does not appear.
        EXPECT_TRUE(embedded) << session_.x({"xwininfo", "-root", "-tree"});
        if (embedded) {
            std::string info = session_.x({"xwininfo", "-id", icon});
            int x = info_number(info, "Absolute upper-left X:"), y = info_number(info, "Absolute upper-left Y:");
            int width = info_number(info, "Width:"), height = info_number(info, "Height:");
            // Clicks the middle of the icon: at x 1880 with a width of 24 the pointer goes to
            // 1892. The numbers are absolute, as xdotool moves in screen coordinates.
            session_.x({"xdotool", "mousemove", std::to_string(x + width / 2), std::to_string(y + height / 2), "click",
                        "1"});
            // Time for the menu to open and paint before the screenshot. Nothing is checked here;
            // the fallback test below looks for the popup itself.
            std::this_thread::sleep_for(1500ms);
            session_.screenshot("tray-failed-release-menu");
            session_.x({"xdotool", "key", "Escape"});
        }
        session_.stop(panel);
        // The program was not restarted, so wait_item passes only if it registers its item again
        // with the new watcher.
        watcher.emplace(session_.bus_address());
        ASSERT_TRUE(watcher->ready());
        ASSERT_TRUE(watcher->wait_item(30s)) << DesktopSession::read_file(run.err);
    }

    // Saves work again: the release goes through and the error line goes with it.
    fs::remove(lock);
    ASSERT_TRUE(watcher->click(watcher->line("关闭 Claude/Codex 接管").id)) << watcher->last_error();
    EXPECT_TRUE(DesktopSession::wait_until(
        [&] {
            shown = labels(watcher->layout());
            // Size and text are taken from one layout, so the error line must be gone in the same
            // menu that shows the takeover as released.
            return shown.size() == 14 && shown[2] == "接管：未接管";
        },
        30s))
        << (shown.size() > 3 ? shown[2] + " / " + shown[3] : std::string()) << DesktopSession::read_file(run.err);
    EXPECT_NE(DesktopSession::read_file(config_file).find("active_takeover_ids = []"), std::string::npos);
    EXPECT_EQ(shell_variable("ANTHROPIC_BASE_URL"), "");
    EXPECT_EQ(session_.stop(run), 0);
}

TEST_F(DesktopTray, WithoutAWatcherTheIconSitsInASystemTrayPanel) {
    if (!core::process::find_program("trayer")) GTEST_SKIP() << "trayer is not installed (scripts/install-deps)";
    // No StatusWatcher is made in this test. The panel comes first and its window is waited for,
    // so the tray is there when the program looks for one.
    ProgramRun panel = session_.start_program({"trayer", "--edge", "top", "--align", "right", "--widthtype", "pixel",
                                               "--width", "160", "--heighttype", "pixel", "--height", "40", "--expand",
                                               "false", "--transparent", "false"});
    ASSERT_TRUE(DesktopSession::wait_until([&] { return !session_.windows_named("panel").empty(); }, 15s))
        << DesktopSession::read_file(panel.out) << session_.x({"xwininfo", "-root", "-tree"})
        << session_.x({"sh", "-c", "for w in $(xdotool search --name '^panel$'); do xwininfo -id $w; xprop -id $w; done"});
    ProgramRun run = session_.start_vorn();
    ASSERT_FALSE(session_.main_window().empty()) << DesktopSession::read_file(run.err);

    // The library's own icon, embedded in the panel under the tray's title.
    std::string icon;
    ASSERT_TRUE(DesktopSession::wait_until(
        [&] {
            auto ids = session_.windows_named("VORN - vo gateway");
            if (!ids.empty()) icon = ids[0];
            return !icon.empty();
        },
        20s))
        << session_.x({"xwininfo", "-root", "-tree"});
    std::string info = session_.x({"xwininfo", "-id", icon});
    int x = info_number(info, "Absolute upper-left X:"), y = info_number(info, "Absolute upper-left Y:");
    int width = info_number(info, "Width:"), height = info_number(info, "Height:");
    // Rules out a window that is embedded but has no real size yet, and also the -1 of a report
    // without a width.
    ASSERT_GE(width, 16) << info;
    session_.screenshot("tray-fallback-icon");

    // A click maps the menu: a new popup among the root's children.
    std::vector<std::string> before = window_ids(session_.x({"xwininfo", "-root", "-children"}));
    session_.x({"xdotool", "mousemove", std::to_string(x + width / 2), std::to_string(y + height / 2), "click", "1"});
    std::string popup;
    EXPECT_TRUE(DesktopSession::wait_until(
        [&] {
            for (const std::string& id : window_ids(session_.x({"xwininfo", "-root", "-children"}))) {
                if (std::find(before.begin(), before.end(), id) != before.end()) continue;
                std::string w = session_.x({"xwininfo", "-id", id});
                // Menus are override-redirect windows, which the window manager leaves alone. The
                // height above 100 keeps out small popups such as a tooltip, while a menu of 14
                // lines is taller; a missing height reads as -1 and fails too.
                if (w.find("IsViewable") != std::string::npos && w.find("Override Redirect State: yes") != std::string::npos &&
                    info_number(w, "Height:") > 100) {
                    popup = id;
                    return true;
                }
            }
            return false;
        },
        10s));
    session_.screenshot("tray-fallback-menu");
    EXPECT_EQ(session_.stop(run), 0);
}

}  // namespace
}  // namespace vorn::test
