// The exit step of the web interface and the daily log sweep.

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "commands/runtime_fixture.hpp"
#include "core/log/capture.hpp"
#include "core/time/clock.hpp"
#include "app/exit.hpp"
#include "support/service_clock.hpp"

namespace vorn::app {
namespace {

using namespace std::chrono_literals;
using core::log::Level;

constexpr std::string_view stopped_text = "WebUI 已随进程退出停止";
constexpr std::string_view timed_out_text = "WebUI stop timed out on exit; continuing process teardown";

TEST(DesktopExit, StopsTheWebInterfaceOnce) {
    test::RuntimeFixture fx;
    core::log::CaptureSink logs;

    auto started = std::chrono::steady_clock::now();
    stop_webui_on_exit(fx.app);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 100ms);
    EXPECT_TRUE(logs.events().empty());

    int stops = 0;
    fx.app.shared->web_ui.server = commands::WebUiHandle("127.0.0.1:1", [&] { ++stops; });
    stop_webui_on_exit(fx.app);
    EXPECT_EQ(stops, 1);
    EXPECT_EQ(logs.find(Level::Info, stopped_text).size(), 1u);
    EXPECT_FALSE(fx.app.shared->web_ui.server);

    // The receiver is gone already: the stop is still sent and logged.
    fx.app.shared->web_ui.server = commands::WebUiHandle("127.0.0.1:1", nullptr);
    stop_webui_on_exit(fx.app);
    EXPECT_EQ(logs.find(Level::Info, stopped_text).size(), 2u);
    EXPECT_FALSE(fx.app.shared->web_ui.server);
}

TEST(DesktopExit, GivesUpOnALockHeldElsewhere) {
    test::RuntimeFixture fx;
    core::log::CaptureSink logs;
    fx.app.shared->web_ui.server = commands::WebUiHandle("127.0.0.1:1", [] {});
    std::atomic<bool> held{false}, done{false};
    std::thread other([&] {
        std::lock_guard lock(fx.app.shared->web_ui.lock);
        held = true;
        for (int i = 0; i < 500 && !done; ++i) std::this_thread::sleep_for(10ms);  // up to 5 s
    });
    ASSERT_TRUE(test::eventually([&] { return held.load(); }));
    auto started = std::chrono::steady_clock::now();
    stop_webui_on_exit(fx.app, 300ms);
    auto took = std::chrono::steady_clock::now() - started;
    EXPECT_FALSE(done);  // still held when it returned
    done = true;
    other.join();
    EXPECT_GE(took, 300ms);
    EXPECT_EQ(logs.find(Level::Warn, timed_out_text).size(), 1u);
    EXPECT_TRUE(logs.find(Level::Info, stopped_text).empty());
    EXPECT_TRUE(fx.app.shared->web_ui.server);
}

std::string log_name(const std::filesystem::path& log_file, core::time::TimePoint when) {
    std::time_t t = std::chrono::system_clock::to_time_t(std::chrono::time_point_cast<std::chrono::system_clock::duration>(when));
    std::tm utc{};
    gmtime_r(&t, &utc);
    char date[16];
    std::strftime(date, sizeof date, "%Y-%m-%d", &utc);
    return log_file.filename().string() + "." + date;
}

TEST(DesktopLogSweep, DailyPassesOnTheClock) {
    struct Row {
        std::uint32_t retention;
        bool deleted;
    } rows[] = {{30, true}, {0, false}};
    for (const Row& row : rows) {
        test::RuntimeFixture fx([&](routing::AppConfig& c) { c.log_retention_days = row.retention; });
        core::time::ManualClock clock;
        auto folder = fx.app.log_file.parent_path();
        std::filesystem::create_directories(folder);
        auto old = folder / log_name(fx.app.log_file, clock.now() - std::chrono::hours(24 * 40));
        std::ofstream(old) << "{}\n";
        core::log::CaptureSink logs;

        auto loop = start_log_cleanup(fx.app, clock);
        // The first pass runs before the clock moves.
        ASSERT_TRUE(test::eventually([&] { return loop->cycles() >= 1; }));
        EXPECT_EQ(std::filesystem::exists(old), !row.deleted) << row.retention;
        if (!row.deleted) {
            EXPECT_TRUE(logs.events().empty());
        }

        // The next pass only after a whole day.
        auto again = folder / log_name(fx.app.log_file, clock.now() - std::chrono::hours(24 * 40));
        std::ofstream(again) << "{}\n";
        ASSERT_TRUE(test::eventually([&] { return loop->sleeps() >= 1; }));
        clock.advance(std::chrono::seconds(86'399));
        std::this_thread::sleep_for(50ms);
        EXPECT_EQ(loop->cycles(), 1u);
        clock.advance(std::chrono::seconds(1));
        ASSERT_TRUE(test::eventually([&] { return loop->cycles() >= 2; }));
        loop->stop_and_wait();
    }
}

}  // namespace
}  // namespace vorn::app
