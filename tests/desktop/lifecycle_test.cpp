// The main window's size memory, the monitor lookup, the tray menu's entries and the quit
// sequence, without a display.

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/log/capture.hpp"
#include "core/runtime.hpp"
#include "app/quit_task.hpp"
#include "desktop/tray_menu.hpp"
#include "desktop/window_state.hpp"
#include "support/service_clock.hpp"

namespace vorn::desktop {
namespace {

using namespace std::chrono_literals;
using core::log::Level;
namespace asio = boost::asio;
namespace fs = std::filesystem;

struct TempFolder {
    fs::path path;
    TempFolder() {
        path = fs::temp_directory_path() / ("vorn-window-state-" + std::to_string(::getpid()) + "-" +
                                            std::to_string(reinterpret_cast<std::uintptr_t>(this)));
        fs::create_directories(path);
    }
    ~TempFolder() {
        std::error_code ec;
        fs::remove_all(path, ec);
    }
    void write(std::string_view name, std::string_view text) const { std::ofstream(path / name) << text; }
    std::string read(std::string_view name) const {
        std::ifstream in(path / name);
        return {std::istreambuf_iterator<char>(in), {}};
    }
};

// ---- restore ----

TEST(WindowState, RestoreTable) {
    const MonitorRect full_hd{0, 0, 1920, 1080};
    const MonitorRect small{0, 0, 1366, 768};
    struct Case {
        const char* file;
        MonitorRect monitor;
        double scale;
        std::optional<WindowSize> expected;  // none: damaged, default kept
    };
    const Case cases[] = {
        {R"({"width":2000,"height":500})", full_hd, 1, WindowSize{1200, 674}},
        {"[1000, 700]", full_hd, 1, WindowSize{1000, 700}},
        {" {\"height\":700.5, \"x\":1, \"width\":1000}\r\n", full_hd, 1, WindowSize{1000, 700.5}},
        {R"({"width":1000})", full_hd, 1, std::nullopt},
        {R"({"width":1000,"width":1100,"height":700})", full_hd, 1, std::nullopt},
        {"[1000]", full_hd, 1, std::nullopt},
        {R"({"width":"1000","height":700})", full_hd, 1, std::nullopt},
        {R"({"width":1000,"height":700} x)", full_hd, 1, std::nullopt},
        {R"({"width":1200,"height":960})", small, 1, WindowSize{1200, 720}},
        {R"({"width":1200,"height":960})", small, 1.25, WindowSize{1092.8, 674}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        TempFolder folder;
        folder.write(window_state_file, c.file);
        core::log::CaptureSink logs;
        auto restored = stored_window_size(folder.path, c.monitor, c.scale);
        auto warnings = logs.find(Level::Warn, window_state_damaged_text);
        if (c.expected) {
            ASSERT_TRUE(restored);
            EXPECT_NEAR(restored->width, c.expected->width, 1e-9);
            EXPECT_NEAR(restored->height, c.expected->height, 1e-9);
            EXPECT_TRUE(warnings.empty());
        } else {
            EXPECT_FALSE(restored);
            ASSERT_EQ(warnings.size(), 1u);
            EXPECT_EQ(warnings[0].target, window_state_log_target);
            EXPECT_NE(warnings[0].field("error"), nullptr);
            EXPECT_EQ(folder.read(window_state_file), c.file);  // left as it was
        }
    }
}

TEST(WindowState, MissingFileAndUnknownMonitorKeepQuietly) {
    TempFolder folder;
    core::log::CaptureSink logs;
    EXPECT_FALSE(stored_window_size(folder.path, MonitorRect{0, 0, 1920, 1080}, 1));
    EXPECT_TRUE(logs.events().empty());
    folder.write(window_state_file, "[5000, 100]");
    auto restored = stored_window_size(folder.path, std::nullopt, std::nullopt);
    ASSERT_TRUE(restored);
    EXPECT_EQ(*restored, (WindowSize{1200, 674}));
}

TEST(WindowState, WrittenCompactWithShortestNumbers) {
    EXPECT_EQ(serialize_window_size({1100, 760}), R"({"width":1100.0,"height":760.0})");
    EXPECT_EQ(serialize_window_size({1092.8, 674}), R"({"width":1092.8,"height":674.0})");
    EXPECT_EQ(bound_window_size({std::nan(""), INFINITY}), (WindowSize{960, 674}));
    EXPECT_EQ(bound_window_size({100, 5000}), (WindowSize{960, 960}));
}

// ---- save ----

TEST(WindowState, SaveReplacesTheFileAndFallsBackInPlace) {
    TempFolder folder;
    save_window_size({1100, 760}, folder.path);
    EXPECT_EQ(folder.read(window_state_file), R"({"width":1100.0,"height":760.0})");
    EXPECT_FALSE(fs::exists(folder.path / window_state_temp_file));

    // A refused rename: written in place, the temporary file removed.
    bool asked = false;
    save_window_size({2000, 700}, folder.path, [&](const fs::path& from, const fs::path& to) {
        asked = true;
        EXPECT_TRUE(fs::exists(from));
        EXPECT_EQ(to, folder.path / window_state_file);
        return false;
    });
    EXPECT_TRUE(asked);
    EXPECT_EQ(folder.read(window_state_file), R"({"width":1200.0,"height":700.0})");
    EXPECT_FALSE(fs::exists(folder.path / window_state_temp_file));

    // A folder that is not there: nothing written, nothing thrown.
    save_window_size({1000, 700}, folder.path / "gone");
    EXPECT_FALSE(fs::exists(folder.path / "gone"));
}

// ---- the writer ----

struct RecordingSaver {
    std::mutex lock;
    std::vector<WindowSize> saved;
    WindowSizeMemory::Saver saver() {
        return [this](WindowSize size, const fs::path&) {
            std::lock_guard guard(lock);
            saved.push_back(size);
        };
    }
    std::vector<WindowSize> copy() {
        std::lock_guard guard(lock);
        return saved;
    }
};

TEST(WindowState, ReportsInOneBurstGiveOneWriteOfTheLast) {
    RecordingSaver recorder;
    WindowSizeMemory memory(recorder.saver());
    for (int i = 0; i < 20; ++i) memory.remember({1000.0 + i, 700.0 + i}, "/nowhere");
    ASSERT_TRUE(test::eventually([&] { return !memory.writer_running(); }));
    auto saved = recorder.copy();
    ASSERT_EQ(saved.size(), 1u);
    EXPECT_EQ(saved[0], (WindowSize{1019, 719}));

    // A later report starts a new writer.
    memory.remember({1100, 760}, "/nowhere");
    ASSERT_TRUE(test::eventually([&] { return recorder.copy().size() == 2 && !memory.writer_running(); }));
    EXPECT_EQ(recorder.copy()[1], (WindowSize{1100, 760}));
}

TEST(WindowState, TheRestoresEchoIsNotWritten) {
    RecordingSaver recorder;
    core::time::ManualClock clock;
    WindowSizeMemory memory(recorder.saver(), clock, 1ms);
    memory.restored({1000, 700});
    memory.remember({1000.4, 699.6}, "/nowhere");
    EXPECT_FALSE(memory.writer_running());
    clock.advance(1900ms);  // one whole second: still the echo
    memory.remember({1000, 700}, "/nowhere");
    EXPECT_FALSE(memory.writer_running());

    memory.remember({1001, 700}, "/nowhere");  // a real change
    ASSERT_TRUE(test::eventually([&] { return recorder.copy().size() == 1 && !memory.writer_running(); }));
    clock.advance(200ms);  // past the window of the echo
    memory.remember({1000, 700}, "/nowhere");
    ASSERT_TRUE(test::eventually([&] { return recorder.copy().size() == 2 && !memory.writer_running(); }));
}

// ---- resize reports and monitors ----

TEST(WindowState, ResizeReportsInLogicalPixels) {
    EXPECT_EQ(logical_window_size(1500, 900, 1.5), (WindowSize{1000, 600}));
    EXPECT_EQ(logical_window_size(1500, 900, std::nullopt), (WindowSize{1500, 900}));
    EXPECT_EQ(logical_window_size(150, 90, 0.05), (WindowSize{1500, 900}));
    EXPECT_EQ(effective_scale(0.05), 0.1);
    EXPECT_EQ(effective_scale(std::nan("")), 1.0);
}

TEST(WindowState, MonitorAtPoint) {
    const MonitorRect left{0, 0, 1920, 1080};
    const MonitorRect right{1920, 0, 1280, 1024};
    const MonitorRect overlapping{100, 100, 500, 500};
    const MonitorRect far{2147483000, 0, 1000, 1000};
    const std::vector<MonitorRect> two{left, right};
    EXPECT_EQ(monitor_at(two, 1919, 1079), left);
    EXPECT_EQ(monitor_at(two, 1920, 0), right);  // the right edge belongs to the next
    EXPECT_EQ(monitor_at(two, 3200, 0), std::nullopt);
    EXPECT_EQ(monitor_at(two, 0, 1080), std::nullopt);
    EXPECT_EQ(monitor_at(two, -1, 0), std::nullopt);
    const std::vector<MonitorRect> stacked{left, overlapping};
    EXPECT_EQ(monitor_at(stacked, 200, 200), left);
    const std::vector<MonitorRect> capped{far};
    EXPECT_EQ(monitor_at(capped, 2147483646, 10), far);
    EXPECT_EQ(monitor_at(capped, 2147483647, 10), std::nullopt);
}

// ---- the tray menu ----

std::vector<std::string> texts(const std::vector<TrayMenuEntry>& entries) {
    std::vector<std::string> out;
    for (const auto& e : entries) out.push_back(e.separator() ? "-" : e.text);
    return out;
}

const TrayMenuEntry& entry(const std::vector<TrayMenuEntry>& entries, std::string_view id) {
    for (const auto& e : entries) {
        if (e.id == id) return e;
    }
    throw std::runtime_error("no entry " + std::string(id));
}

TEST(TrayMenu, EntriesFromState) {
    auto stopped = tray_menu_entries(TrayMenuState{});
    EXPECT_EQ(texts(stopped), (std::vector<std::string>{"服务：已停止", "模型：未配置", "接管：未接管", "-", "打开主窗口",
                                                        "启动网关", "停止网关", "-", "开启 Claude/Codex 接管",
                                                        "关闭 Claude/Codex 接管", "打开配置目录", "刷新状态", "-", "退出"}));
    for (std::string_view status : {"service_status", "provider_status", "takeover_status"}) {
        EXPECT_FALSE(entry(stopped, status).enabled) << status;
    }
    EXPECT_TRUE(entry(stopped, "start").enabled);
    EXPECT_FALSE(entry(stopped, "stop").enabled);

    auto running = tray_menu_entries(TrayMenuState{.gateway_running = true, .provider_name = "Kimi"});
    EXPECT_EQ(entry(running, "service_status").text, "服务：运行中");
    EXPECT_EQ(entry(running, "provider_status").text, "模型：Kimi");
    EXPECT_FALSE(entry(running, "start").enabled);
    EXPECT_TRUE(entry(running, "stop").enabled);

    // A failed action's error stands under the status lines, a line that only shows text.
    TrayMenuState after_failure;
    after_failure.action_error = "关闭接管失败：无法锁定 config.toml.lock";
    auto failed = tray_menu_entries(after_failure);
    ASSERT_EQ(failed.size(), stopped.size() + 1);
    EXPECT_EQ(failed[3], (TrayMenuEntry{"action_error", "关闭接管失败：无法锁定 config.toml.lock", false}));
    EXPECT_TRUE(failed[4].separator());
    EXPECT_EQ(std::vector(failed.begin() + 4, failed.end()), std::vector(stopped.begin() + 3, stopped.end()));

    for (const auto& e : placeholder_tray_menu()) {
        if (!e.separator() && !e.id.ends_with("_status")) {
            EXPECT_TRUE(e.enabled) << e.id;
        }
    }
}

TEST(TrayMenu, ActiveProviderAndTakeoverLines) {
    routing::AppConfig config;
    routing::ProviderConfig kimi;
    kimi.id = "p1";
    kimi.name = "Kimi";
    config.providers.push_back(kimi);
    config.active_provider_id = "p2";
    EXPECT_EQ(active_provider_name(config), std::nullopt);
    config.active_provider_id = "P1";
    EXPECT_EQ(active_provider_name(config), std::nullopt);
    config.active_provider_id = "p1";
    EXPECT_EQ(active_provider_name(config), "Kimi");

    routing::ClientsEnvReport clients;
    clients.codex.configured = true;
    auto state = tray_menu_state(false, config, clients);
    EXPECT_EQ(state.provider_name, "Kimi");
    EXPECT_FALSE(state.claude_configured);
    EXPECT_TRUE(state.codex_configured);

    EXPECT_EQ(takeover_status_text(true, true), "接管：Claude / Codex 已接管");
    EXPECT_EQ(takeover_status_text(true, false), "接管：Claude 已接管");
    EXPECT_EQ(takeover_status_text(false, true), "接管：Codex 已接管");
    EXPECT_EQ(takeover_status_text(false, false), "接管：未接管");
}

TEST(TrayMenu, CloseToTrayReadsWithoutWaiting) {
    core::Guarded<routing::AppConfig> config;
    EXPECT_TRUE(close_to_tray_setting(config));
    config.update([](routing::AppConfig& c) { c.close_to_tray = false; });
    EXPECT_FALSE(close_to_tray_setting(config));
    // A writer holds the lock: true, at once.
    config.update([&](routing::AppConfig&) {
        bool seen = false;
        std::thread reader([&] { seen = close_to_tray_setting(config); });
        reader.join();
        EXPECT_TRUE(seen);
    });
}

// ---- the quit sequence ----

struct QuitRecord {
    std::atomic<int> exit_requests{0};
    std::atomic<int> ended{-1};
};

app::QuitSteps quit_steps(QuitRecord& record, core::time::ManualClock& clock, bool exit_delivered = true) {
    app::QuitSteps steps;
    steps.request_exit = [&record, exit_delivered] {
        ++record.exit_requests;
        return exit_delivered;
    };
    steps.end_process = [&record](int status) { record.ended = status; };
    steps.clock = &clock;
    return steps;
}

asio::awaitable<core::Status> never_ending() {
    asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::hours(1));
    co_await timer.async_wait(asio::use_awaitable);
    co_return core::ok();
}

TEST(QuitTask, CleanupTimesOutThenExitsAndTheFallbackEndsTheProcess) {
    core::Runtime runtime;
    runtime.start();
    core::log::CaptureSink logs;
    core::time::ManualClock clock;
    QuitRecord record;
    app::QuitSteps steps = quit_steps(record, clock);
    steps.cleanup = never_ending;
    std::atomic<long> waited_ms{0};
    steps.wait = [&waited_ms](std::chrono::milliseconds d) -> asio::awaitable<void> {
        waited_ms = d.count();
        co_return;  // the deadline passes at once
    };
    auto started = clock.steady_now();
    runtime.block_on(app::quit_task(std::move(steps)));
    EXPECT_EQ(waited_ms.load(), 3000);
    ASSERT_EQ(logs.find(Level::Warn, app::quit_cleanup_timed_out_text).size(), 1u);
    EXPECT_EQ(record.exit_requests.load(), 1);

    // The loop never ends: 6 s of the clock later the fallback ends the process with 0.
    ASSERT_TRUE(test::eventually([&] { return record.ended.load() != -1; }));
    EXPECT_EQ(record.ended.load(), 0);
    EXPECT_EQ(clock.steady_now() - started, 6s);
    auto fallback = logs.find(Level::Warn, app::quit_fallback_text);
    ASSERT_EQ(fallback.size(), 1u);
    EXPECT_EQ(fallback[0].target, app::tray_log_target);
    runtime.stop();
    runtime.join();
}

TEST(QuitTask, CleanupFailureIsLoggedAndAnUndeliverableExitEndsAtOnce) {
    core::Runtime runtime;
    runtime.start();
    core::log::CaptureSink logs;
    core::time::ManualClock clock;
    QuitRecord record;
    app::QuitSteps steps = quit_steps(record, clock, false);
    steps.cleanup = []() -> asio::awaitable<core::Status> { co_return core::fail("hooks broke"); };
    runtime.block_on(app::quit_task(std::move(steps)));
    auto failed = logs.find(Level::Warn, app::quit_cleanup_failed_text);
    ASSERT_EQ(failed.size(), 1u);
    ASSERT_NE(failed[0].field("error"), nullptr);
    EXPECT_TRUE(logs.find(Level::Warn, app::quit_cleanup_timed_out_text).empty());
    EXPECT_EQ(record.exit_requests.load(), 1);
    EXPECT_EQ(record.ended.load(), 0);  // ended here, no fallback
    EXPECT_TRUE(logs.find(Level::Warn, app::quit_fallback_text).empty());

    // A clean-up that succeeds logs nothing.
    logs.clear();
    QuitRecord quiet;
    app::QuitSteps ok_steps = quit_steps(quiet, clock, false);
    ok_steps.cleanup = []() -> asio::awaitable<core::Status> { co_return core::ok(); };
    runtime.block_on(app::quit_task(std::move(ok_steps)));
    EXPECT_TRUE(logs.events().empty());
    EXPECT_EQ(quiet.ended.load(), 0);
    runtime.stop();
    runtime.join();
}

}  // namespace
}  // namespace vorn::desktop
