// The desktop window's own views in the real program under Xvfb, driven as a new user would:
// clicks found on the screen, typing and keys with xdotool. What they change is checked in the
// files, processes and ports; a screenshot of every view goes to test-artefacts/desktop/.
//
// Controls are found by the colours the stylesheet gives them: filled buttons are #132036
// (primary ones #0ea5e9), text fields are the page colour #070b14 inside a card, and the
// navigation entries are the text rows of the side bar, counted from its end (the desktop
// group: 波米, 快速对话, …, 更新 after the 桌面 label).

#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "agent/agent_test_support.hpp"
#include "core/json/parse.hpp"
#include "desktop/desktop_session.hpp"
#include "desktop/release_hosts.hpp"
#include "desktop/test_archives.hpp"
#include "routing/records/settings.hpp"
#include "store/paths.hpp"
#include "store/store_files.hpp"
#include "support/fake_upstream.hpp"
#include "support/free_port.hpp"
#include "support/raw_http.hpp"

namespace vorn::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr std::uint32_t page_bg = 0x070b14;
constexpr std::uint32_t panel = 0x0e1626;
constexpr std::uint32_t button = 0x132036;
constexpr std::uint32_t primary = 0x0ea5e9;
constexpr std::uint32_t danger_border = 0x7f1d1d;  // 停止, shown while a turn runs
constexpr std::uint32_t desk_mark = 0x38bdf8;       // the bar of a button that opens something here
constexpr int side_width = 184;

struct Box {
    int x = 0, y = 0, w = 0, h = 0;
    [[nodiscard]] int cx() const { return x + w / 2; }
    [[nodiscard]] int cy() const { return y + h / 2; }
};

// A screenshot of the main window as RGB pixels.
struct Picture {
    int w = 0, h = 0;
    std::string rgb;
    [[nodiscard]] std::uint32_t at(int x, int y) const {
        const auto* p = reinterpret_cast<const unsigned char*>(rgb.data()) + (static_cast<std::size_t>(y) * w + x) * 3;
        return (std::uint32_t{p[0]} << 16) | (std::uint32_t{p[1]} << 8) | p[2];
    }

    // The boxes of the connected areas of exactly `colour` right of the side bar, in reading
    // order; areas touching the picture's edge (the page around the cards) are left out.
    // Rings (a focus outline) are left out: at least 40 % of the box is the colour.
    [[nodiscard]] std::vector<Box> areas(std::uint32_t colour, int min_w = 24, int min_h = 16) const {
        std::vector<char> seen(static_cast<std::size_t>(w) * h, 0);
        std::vector<Box> out;
        std::vector<std::pair<int, int>> stack;
        for (int y = 0; y < h; ++y) {
            for (int x = side_width + 1; x < w; ++x) {
                const std::size_t i = static_cast<std::size_t>(y) * w + x;
                if (seen[i] || at(x, y) != colour) continue;
                int x0 = x, x1 = x, y0 = y, y1 = y;
                bool edge = false;
                std::size_t count = 0;
                stack.push_back({x, y});
                seen[i] = 1;
                while (!stack.empty()) {
                    auto [px, py] = stack.back();
                    stack.pop_back();
                    ++count;
                    x0 = std::min(x0, px), x1 = std::max(x1, px), y0 = std::min(y0, py), y1 = std::max(y1, py);
                    if (px <= side_width + 1 || py == 0 || px == w - 1 || py == h - 1) edge = true;
                    const std::array<std::pair<int, int>, 4> next{{{px + 1, py}, {px - 1, py}, {px, py + 1}, {px, py - 1}}};
                    for (auto [nx, ny] : next) {
                        if (nx <= side_width || ny < 0 || nx >= w || ny >= h) continue;
                        const std::size_t j = static_cast<std::size_t>(ny) * w + nx;
                        if (seen[j] || at(nx, ny) != colour) continue;
                        seen[j] = 1;
                        stack.push_back({nx, ny});
                    }
                }
                Box b{x0, y0, x1 - x0 + 1, y1 - y0 + 1};
                const bool filled = count * 10 >= static_cast<std::size_t>(b.w) * b.h * 4;
                if (!edge && filled && b.w >= min_w && b.h >= min_h) out.push_back(b);
            }
        }
        // Reading order: rows (centres within 8 px), then left to right.
        std::sort(out.begin(), out.end(), [](const Box& a, const Box& b) {
            if (std::abs(a.cy() - b.cy()) > 8) return a.cy() < b.cy();
            return a.x < b.x;
        });
        return out;
    }

    // The text rows of the side bar, top to bottom (the brand first).
    [[nodiscard]] std::vector<Box> side_rows() const {
        std::vector<Box> rows;
        int start = -1;
        for (int y = 0; y <= h; ++y) {
            bool ink = false;
            for (int x = 12; y < h && x < side_width - 12 && !ink; ++x) ink = at(x, y) != panel;
            if (ink && start < 0) start = y;
            if (!ink && start >= 0) {
                if (y - start >= 6) rows.push_back(Box{12, start, side_width - 24, y - start});
                start = -1;
            }
        }
        return rows;
    }

    [[nodiscard]] bool has(std::uint32_t colour) const {
        for (int y = 0; y < h; ++y)
            for (int x = side_width + 1; x < w; ++x)
                if (at(x, y) == colour) return true;
        return false;
    }

    [[nodiscard]] bool flat() const {
        for (int y = 0; y < h; y += 3)
            for (int x = 0; x < w; x += 3)
                if (at(x, y) != page_bg) return false;
        return true;
    }
};

// The status line of GET /api/health on the port, or "" when nothing listens.
std::string health(std::uint16_t port) {
    std::string bytes = raw_http_exchange("127.0.0.1", port, "GET /api/health HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n",
                                          {}, 5);
    return bytes.substr(0, bytes.find("\r\n"));
}

// The processes running `program` in `folder`.
std::vector<pid_t> processes_in(const std::string& program, const fs::path& folder) {
    std::vector<pid_t> out;
    std::error_code ec;
    const fs::path want = fs::weakly_canonical(folder, ec);
    for (const auto& entry : fs::directory_iterator("/proc", ec)) {
        const std::string name = entry.path().filename().string();
        if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) continue;
        std::string cmdline = DesktopSession::read_file(entry.path() / "cmdline");
        std::string argv0 = cmdline.substr(0, cmdline.find('\0'));
        if (fs::path(argv0).filename() != program) continue;
        std::error_code cwd_ec;
        if (fs::read_symlink(entry.path() / "cwd", cwd_ec) == want) out.push_back(std::stoi(name));
    }
    return out;
}

// The chat-completions answer of the quick chat.
std::string chat_answer(const std::string& text) {
    return R"({"id":"c1","object":"chat.completion","created":1,"model":"up-model","choices":[{"index":0,"message":{"role":"assistant","content":")" +
           text + R"("},"finish_reason":"stop"}],"usage":{"prompt_tokens":5,"completion_tokens":3,"total_tokens":8}})";
}

class DesktopViews : public ::testing::Test {
protected:
    void SetUp() override {
        if (!session.ready()) GTEST_SKIP() << session.skip_reason();
        routing::AppConfig cfg;
        cfg.port = free_port();
        agent::use_upstream(cfg, upstream);
        std::ofstream(session.config_dir() / "config.toml") << routing::write_app_config(cfg);
        fs::create_directories(work_dir());
        std::ofstream(work_dir() / "a.txt") << "x";

        // The store holds one local skill; its editor and the terminal record their arguments.
        recorder(session.root() / "bin" / "record-editor", editor_file());
        recorder(session.root() / "bin" / "x-terminal-emulator", terminal_file());
        const store::StorePaths paths = store::store_paths(session.config_dir());
        ASSERT_TRUE(store::ensure_store_folders(paths));
        fs::create_directories(paths.skills_dir / "local__demo");
        std::ofstream(paths.skills_dir / "local__demo" / "SKILL.md") << "---\nname: demo\ndescription: 示例\n---\n\n# demo\n";
        store::StagedMeta staged;
        staged.skills["local__demo"] = store::StagedSkillRecord{"demo", "local", "demo", "1"};
        ASSERT_TRUE(store::save_staged(paths, staged));
        ASSERT_TRUE(store::save_store_settings(paths, store::StoreSettings{(session.root() / "bin" / "record-editor").string(), ""}));
    }

    static void recorder(const fs::path& script, const fs::path& record) {
        std::ofstream(script) << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done >> '" << record.string() << "'\n";
        fs::permissions(script, fs::perms::owner_all);
    }
    fs::path editor_file() const { return session.root() / "editor.txt"; }
    fs::path terminal_file() const { return session.root() / "terminal.txt"; }

    fs::path work_dir() const { return session.config_dir() / "projects" / "default"; }
    std::string config() const { return DesktopSession::read_file(session.config_dir() / "config.toml"); }

    // A screenshot kept as `name` (a scratch one when empty), cut to the main window.
    Picture look(const std::string& name = "") {
        const fs::path shot = name.empty() ? session.root() / "look.png" : session.screenshot("views-" + name);
        if (name.empty()) session.x({"import", "-window", "root", shot.string()});
        geo = session.geometry(window);
        const fs::path raw = session.root() / "look.rgb";
        session.x({"convert", shot.string(), "-crop",
                   std::to_string(geo.width) + "x" + std::to_string(geo.height) + "+" + std::to_string(geo.x) + "+" + std::to_string(geo.y),
                   "+repage", "-depth", "8", "rgb:" + raw.string()});
        Picture p;
        p.w = geo.width;
        p.h = geo.height;
        p.rgb = DesktopSession::read_file(raw);
        if (p.rgb.size() != static_cast<std::size_t>(p.w) * p.h * 3) p.w = p.h = 0;
        return p;
    }

    // Waits until a fresh screenshot satisfies `check`; the last one.
    Picture look_until(const std::function<bool(const Picture&)>& check, std::chrono::milliseconds limit = 20s) {
        Picture p;
        DesktopSession::wait_until(
            [&] {
                p = look();
                return p.w > 0 && check(p);
            },
            limit);
        return p;
    }

    // (No --sync: xdotool waits for a motion that never comes when the pointer is already there.)
    void click(const Box& b) {
        session.x({"xdotool", "mousemove", std::to_string(geo.x + b.cx()), std::to_string(geo.y + b.cy())});
        std::this_thread::sleep_for(150ms);
        session.x({"xdotool", "click", "1"});
        std::this_thread::sleep_for(300ms);
    }
    void type(const std::string& text) {
        // A slow pace: xdotool maps each character outside the keyboard map to a spare key,
        // and a fast second character can be read with the first one's mapping.
        session.x({"xdotool", "type", "--delay", "120", text});
    }
    void key(const std::string& keys) {
        std::istringstream words(keys);
        for (std::string k; words >> k;) {
            session.x({"xdotool", "key", k});
            std::this_thread::sleep_for(120ms);
        }
    }

    // Clicks the side bar entry `from_end` rows before its last one and waits for it to be the
    // active entry.
    void open_view(int from_end) {
        Picture p = look_until([](const Picture& p) { return p.side_rows().size() > 8; });
        auto rows = p.side_rows();
        ASSERT_GT(static_cast<int>(rows.size()), from_end);
        const Box row = rows[rows.size() - 1 - from_end];
        click(row);
        Picture after = look_until([&](const Picture& q) { return q.at(row.x + 2, row.cy()) == primary; });
        ASSERT_EQ(after.at(row.x + 2, row.cy()), primary) << "the entry was not opened";
        std::this_thread::sleep_for(700ms);
    }

    // Pages down (the focus is on the side bar's entry) until `n` buttons with the desk mark
    // are on screen and stay where they are (the page scrolls smoothly); their bars.
    std::vector<Box> desk_buttons(std::size_t n) {
        std::vector<Box> bars;
        auto same = [](const std::vector<Box>& a, const std::vector<Box>& b) {
            return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](const Box& x, const Box& y) {
                       return x.x == y.x && x.y == y.y;
                   });
        };
        for (int i = 0; i < 20; ++i) {
            bars = look().areas(desk_mark, 3, 8);
            if (bars.size() >= n) {
                std::this_thread::sleep_for(400ms);
                auto again = look().areas(desk_mark, 3, 8);
                if (same(bars, again)) return bars;
                continue;
            }
            key("Next");
            std::this_thread::sleep_for(300ms);
        }
        return bars;
    }
    // The button whose desk-mark bar is `bar`.
    void click_desk(const Box& bar) { click(Box{bar.x + 12, bar.y, 4, bar.h}); }

    // Sends `text` from the message box once the last turn is over; the screenshot that shows
    // the pending command (its 执行, the one primary button).
    Picture ask(const std::string& text) {
        wait_idle();
        type(text);
        key("Return");
        return look_until([](const Picture& p) { return p.areas(primary).size() == 1; });
    }

    // Waits until no turn runs (its 停止 is gone), so the message box takes the next message.
    void wait_idle() {
        Picture p = look_until([](const Picture& q) { return !q.has(danger_border); }, 30s);
        ASSERT_FALSE(p.has(danger_border)) << "the turn did not end";
    }

    // The chat file of the open place: its last message's text.
    std::string last_chat_message() {
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator(session.config_dir() / "me-chats", ec)) {
            auto v = core::json::parse(DesktopSession::read_file(entry.path()));
            if (!v || !v->find("messages") || !v->find("messages")->is_array()) continue;
            const auto& m = v->find("messages")->as_array();
            if (!m.empty()) return m.back().find("content")->as_string();
        }
        return "";
    }

    DesktopSession session;
    FakeUpstream upstream;
    std::string window;
    Geometry geo;
};

// Side-bar rows counted from the end.
constexpr int row_updates = 0;
constexpr int row_mascot = 1;
constexpr int row_quick_chat = 2;
constexpr int row_agent = 3;
constexpr int row_settings = 5;  // before the group's label
constexpr int row_store = 6;
constexpr int row_takeover = 7;

TEST_F(DesktopViews, EveryViewAsANewUserMeetsIt) {
    ReleaseHosts hosts(session.root() / "ca.pem");
    // GIT_ALLOW_PROTOCOL: the store's start-up fetch of its preferred repositories stays here.
    ProgramRun run = session.start_vorn({{"XDG_CONFIG_HOME", (session.root() / "home" / ".config").string()},
                                         {"GIT_ALLOW_PROTOCOL", "file"},
                                         {"SSL_CERT_FILE", hosts.ca_file().string()},
                                         {"VORN_UPDATE_API_BASE", hosts.api_base()},
                                         {"VORN_UPDATE_WEB_BASE", hosts.release_front.origin()},
                                         {"VORN_UPDATE_RAW_BASE", hosts.raw_base()},
                                         {"VORN_UPDATE_PROXIES", hosts.proxy_front.origin()}});
    ASSERT_TRUE(DesktopSession::wait_until(
        [&] {
            auto ids = session.windows_named("ORVEL");
            if (ids.size() == 1) window = ids[0];
            return !window.empty();
        },
        30s))
        << DesktopSession::read_file(run.err);

    // The real bundle rendered (the side bar's rows are there).
    Picture main_view = look_until([](const Picture& p) { return !p.flat() && p.side_rows().size() > 8; }, 40s);
    main_view = look("main");
    ASSERT_FALSE(main_view.flat()) << "the page did not render";

    // ---- 波米 ----
    open_view(row_agent);
    look("agent");
    upstream.push(agent::streamed(agent::fence("ls")));
    upstream.push(agent::streamed("这里有 a.txt", 4000ms));
    type("列出文件");
    key("Return");
    ASSERT_TRUE(upstream.wait_for_requests(2, 30s)) << "the agent did not ask the model twice";
    // While the model is still answering, the `ls` step is on screen (its accent bar).
    Picture running = look_until([](const Picture& p) { return !p.areas(primary, 3, 14).empty(); }, 3s);
    look("agent-running");
    EXPECT_FALSE(running.areas(primary, 3, 14).empty()) << "no step shown while the turn runs";
    EXPECT_TRUE(DesktopSession::wait_until([&] { return last_chat_message() == "这里有 a.txt"; }, 30s))
        << last_chat_message();
    EXPECT_NE(DesktopSession::read_file(session.config_dir() / "me-chats" / "project-default.json").find("\"列出文件\""),
              std::string::npos)
        << "the typed message is not in the chat";

    // A write waits for 执行 (the go-ahead asks the model once more).
    upstream.push(agent::streamed("我来写文件。\n" + agent::fence("echo hi > b.txt")));
    upstream.push(agent::streamed("写好了"));
    Picture pending = ask("写一个文件");
    look("agent-pending");
    ASSERT_EQ(pending.areas(primary).size(), 1u) << "no pending command shown";
    EXPECT_FALSE(fs::exists(work_dir() / "b.txt"));
    click(pending.areas(primary)[0]);
    EXPECT_TRUE(DesktopSession::wait_until([&] { return DesktopSession::read_file(work_dir() / "b.txt") == "hi\n"; }, 30s));
    EXPECT_TRUE(DesktopSession::wait_until([&] { return last_chat_message().starts_with("✓ 已写入"); }, 30s)) << last_chat_message();

    // 取消 on a second one leaves no file.
    upstream.push(agent::streamed(agent::fence("echo no > c.txt")));
    pending = ask("再写一个");
    ASSERT_EQ(pending.areas(primary).size(), 1u);
    const Box go = pending.areas(primary)[0];
    Box cancel;
    for (const Box& b : pending.areas(button))
        if (std::abs(b.cy() - go.cy()) <= 8 && b.x > go.x) cancel = b;
    ASSERT_GT(cancel.w, 0) << "no 取消 beside 执行";
    click(cancel);
    look_until([](const Picture& p) { return p.areas(primary).empty(); });
    EXPECT_TRUE(DesktopSession::wait_until([&] { return last_chat_message() == "好，那我先不动。"; }, 20s)) << last_chat_message();
    EXPECT_FALSE(fs::exists(work_dir() / "c.txt"));

    // 停止 during a long step ends the turn and its process.
    upstream.push(agent::streamed(agent::fence("sleep 30")));
    pending = ask("睡一会");
    ASSERT_EQ(pending.areas(primary).size(), 1u);
    click(pending.areas(primary)[0]);
    ASSERT_TRUE(DesktopSession::wait_until([&] { return !processes_in("sleep", work_dir()).empty(); }, 20s));
    Picture busy = look("agent-stop");
    auto buttons = busy.areas(button);
    ASSERT_FALSE(buttons.empty());
    click(buttons.back());  // 停止, the last button while a turn runs
    EXPECT_TRUE(DesktopSession::wait_until([&] { return processes_in("sleep", work_dir()).empty(); }, 10s))
        << "sleep is still running";

    // ---- 快速对话 ----
    open_view(row_quick_chat);
    upstream.push(ScriptedResponse::json(200, chat_answer("你好，我是上游")).for_path("/v1/chat/completions"));
    type("你好");
    key("Return");
    const fs::path quick = session.config_dir() / "quick-chat.json";
    EXPECT_TRUE(DesktopSession::wait_until(
        [&] { return DesktopSession::read_file(quick).find("你好，我是上游") != std::string::npos; }, 20s))
        << DesktopSession::read_file(quick);
    EXPECT_NE(DesktopSession::read_file(quick).find("\"latency_ms\""), std::string::npos);
    Picture chat = look("quick-chat");
    auto chat_buttons = chat.areas(button);
    ASSERT_FALSE(chat_buttons.empty());
    click(chat_buttons.front());  // 清空记录
    EXPECT_TRUE(DesktopSession::wait_until(
        [&] { return DesktopSession::read_file(quick).find("你好") == std::string::npos; }, 10s))
        << DesktopSession::read_file(quick);

    // ---- 设置: the 桌面设置 card ----
    open_view(row_settings);
    Picture settings = look("settings");
    auto fields = settings.areas(page_bg, 40, 20);
    ASSERT_FALSE(fields.empty()) << "no port field";
    const Box port_field = fields.front();
    const std::uint16_t web_port = free_port();
    click(port_field);
    key("ctrl+a");
    type(std::to_string(web_port));
    key("shift+Tab space Tab Tab space");  // 网页界面 on, 应用
    EXPECT_TRUE(DesktopSession::wait_until([&] { return health(web_port).find("200") != std::string::npos; }, 15s));
    EXPECT_TRUE(DesktopSession::wait_until([&] { return config().find("webui_enabled = true") != std::string::npos; }, 5s));
    look("settings-webui");
    click(port_field);
    key("shift+Tab space Tab Tab space");  // off, 应用
    EXPECT_TRUE(DesktopSession::wait_until([&] { return health(web_port).empty(); }, 15s)) << "still answering";
    EXPECT_TRUE(DesktopSession::wait_until([&] { return config().find("webui_enabled = false") != std::string::npos; }, 5s));

    const bool tray_before = config().find("close_to_tray = true") != std::string::npos;
    const bool gateway_before = config().find("autostart_gateway = true") != std::string::npos;
    key("Tab space");  // 关闭窗口时留在托盘
    EXPECT_TRUE(DesktopSession::wait_until(
        [&] { return config().find(tray_before ? "close_to_tray = false" : "close_to_tray = true") != std::string::npos; }, 5s));
    key("Tab space");  // 退出程序时: 保留网关运行
    EXPECT_TRUE(DesktopSession::wait_until([&] { return config().find("quit_behavior = \"exit_only\"") != std::string::npos; }, 5s))
        << config();
    key("Tab Tab Tab space");  // 程序启动时启动网关
    EXPECT_TRUE(DesktopSession::wait_until(
        [&] {
            return config().find(gateway_before ? "autostart_gateway = false" : "autostart_gateway = true") != std::string::npos;
        },
        5s));
    key("Tab space");  // 登录系统时启动程序
    const fs::path autostart = session.root() / "home" / ".config" / "autostart" / "vorn.desktop";
    EXPECT_TRUE(DesktopSession::wait_until([&] { return fs::exists(autostart); }, 5s));
    EXPECT_TRUE(DesktopSession::wait_until([&] { return config().find("autostart = true") != std::string::npos; }, 5s));
    key("Tab space");  // 打开配置文件夹
    EXPECT_TRUE(DesktopSession::wait_until(
        [&] { return DesktopSession::read_file(session.opened_file()).find(session.config_dir().string()) != std::string::npos; },
        5s))
        << DesktopSession::read_file(session.opened_file());
    look("settings-desktop");

    // ---- 桌面宠物: the opacity lands in config.toml ----
    open_view(row_mascot);
    look("mascot");
    auto mascot_fields = look().areas(page_bg, 40, 20);
    ASSERT_FALSE(mascot_fields.empty()) << "no opacity field";
    click(mascot_fields.front());
    key("ctrl+a");
    type("0.3");
    key("Return");
    EXPECT_TRUE(DesktopSession::wait_until([&] { return config().find("opacity = 0.3") != std::string::npos; }, 10s))
        << config();
    look("mascot-changed");

    // ---- 更新 ----
    const std::string bytes = build_archive({ArchiveEntry::file("vorn", "#!/bin/sh\necho 1.2.5\n", 0755)});
    hosts.release_host.push(ScriptedResponse::text(404, "no").for_path(ReleaseHosts::listing_path));
    hosts.proxy_host.push(ScriptedResponse::json(200, hosts.listing(bytes)).for_path(hosts.proxied(ReleaseHosts::listing_path)));
    hosts.release_host.push(ScriptedResponse::json(200, hosts.listing(bytes)).for_path(ReleaseHosts::listing_path));
    hosts.proxy_host.push(ScriptedResponse::text(200, bytes).for_path(hosts.proxied(ReleaseHosts::asset_path)));
    open_view(row_updates);
    Picture updates = look("updates");
    auto update_buttons = updates.areas(button);
    ASSERT_FALSE(update_buttons.empty());
    click(update_buttons.front());  // 检查更新
    Picture checked = look_until([](const Picture& p) { return p.areas(primary).size() == 1; });
    look("updates-checked");
    EXPECT_TRUE(DesktopSession::wait_until([&] { return !hosts.release_host.requests().empty(); }, 5s));
    ASSERT_EQ(checked.areas(primary).size(), 1u) << "no 安装 after the check";
    click(checked.areas(primary)[0]);  // 安装
    const fs::path extracted = session.config_dir() / "updates" / "1.2.5" / "extracted" / "vorn";
    EXPECT_TRUE(DesktopSession::wait_until([&] { return fs::exists(extracted); }, 30s));
    // The progress card holds the result.
    Picture installed = look_until([](const Picture& p) { return p.areas(panel, 200, 40).size() >= 2; }, 10s);
    look("updates-installed");
    EXPECT_GE(installed.areas(panel, 200, 40).size(), 2u);

    // ---- the editor and launch buttons of 技能商店 and 客户端接管 ----
    open_view(row_store);
    auto store_bars = desk_buttons(2);
    look("store");
    ASSERT_GE(store_bars.size(), 2u) << "no editor buttons on 技能商店";
    click_desk(store_bars[0]);  // the local skill's 在编辑器中打开
    const fs::path skills = store::store_paths(session.config_dir()).skills_dir;
    EXPECT_TRUE(DesktopSession::wait_until(
        [&] { return DesktopSession::read_file(editor_file()) == fs::absolute(skills / "local__demo").string() + "\n"; }, 10s))
        << DesktopSession::read_file(editor_file());
    look("store-opened");
    click_desk(store_bars[1]);  // 打开暂存文件夹
    EXPECT_TRUE(DesktopSession::wait_until(
        [&] { return DesktopSession::read_file(editor_file()).find("\n" + fs::absolute(skills).string()) != std::string::npos; },
        10s))
        << DesktopSession::read_file(editor_file());

    open_view(row_takeover);
    auto launch_bars = desk_buttons(1);
    look("takeover");
    ASSERT_GE(launch_bars.size(), 1u) << "no launch button on 客户端接管";
    click_desk(launch_bars[0]);  // Claude Code
    const fs::path script = session.config_dir() / "claude-vorn.sh";
    EXPECT_TRUE(DesktopSession::wait_until(
        [&] { return DesktopSession::read_file(terminal_file()) == "-e\n" + script.string() + "\n"; }, 10s))
        << DesktopSession::read_file(terminal_file());
    EXPECT_TRUE(fs::exists(script));

    // ---- 波米 again: the program ends on SIGTERM during a long step ----
    open_view(row_agent);
    upstream.push(agent::streamed(agent::fence("sleep 30")));
    pending = ask("再睡一会");
    ASSERT_EQ(pending.areas(primary).size(), 1u);
    click(pending.areas(primary)[0]);
    ASSERT_TRUE(DesktopSession::wait_until([&] { return !processes_in("sleep", work_dir()).empty(); }, 20s));
    EXPECT_EQ(session.stop(run), 0) << DesktopSession::read_file(run.err);
    EXPECT_TRUE(processes_in("sleep", work_dir()).empty()) << "sleep outlived the program";

    // No refused resource or failed script on the way.
    EXPECT_EQ(console_faults(run.err), std::vector<std::string>{});
}

}  // namespace
}  // namespace vorn::test
