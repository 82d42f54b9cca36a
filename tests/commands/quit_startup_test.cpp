// The quit clean-up and the desktop program's start-up task.

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "commands/command_fixture.hpp"
#include "commands/gateway_ops.hpp"
#include "commands/quit.hpp"
#include "core/fs/atomic.hpp"
#include "core/log/capture.hpp"
#include "routing/settings/config_file.hpp"

namespace vorn::test {
namespace {

namespace stdfs = std::filesystem;

routing::AppConfig on_disk(CommandFixture& f) {
    return routing::settings::load_or_create_config(routing::settings::config_paths_in(f.app.config_dir))->config;
}

std::string read_all(const stdfs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Counts overlay calls and moves the window as a monitor check would.
class OverlayHost final : public commands::AppHost {
public:
    explicit OverlayHost(commands::AppRuntime rt) : inner(std::move(rt)) {}
    void emit(std::string_view event, const core::json::Value& payload) override { inner.emit(event, payload); }
    asio::awaitable<core::Result<commands::WebUiHandle>> start_web_ui(std::uint16_t port) override {
        auto started = co_await inner.start_web_ui(port);
        co_return started;
    }
    core::Status apply_overlay_window(routing::OverlayConfig& overlay) override {
        ++overlay_calls;
        overlay.x = 12;
        overlay.y = 34;
        return core::ok();
    }
    core::Status start_overlay_drag() override { return core::ok(); }

    RecordingHost inner;
    int overlay_calls = 0;
};

void no_network_git() {
    // The skill repository warm-up runs git; here it may only reach local files.
    ::setenv("GIT_ALLOW_PROTOCOL", "file", 1);
}

TEST(QuitCleanup, HooksRunFirstThenEveryGatewayStops) {
    CommandFixture f;
    std::vector<std::string> order;
    std::mutex lock;
    commands::add_quit_hook(f.app, [&]() -> core::Status {
        std::lock_guard g(lock);
        order.push_back("first");
        return core::fail("the first hook fails");
    });
    commands::add_quit_hook(f.app, [&]() -> core::Status {
        std::lock_guard g(lock);
        order.push_back("second");
        return core::ok();
    });
    auto started = f.runtime.block_on(commands::start_embedded_gateway(f.app));
    ASSERT_TRUE(started) << started.error().chain();
    ASSERT_TRUE(commands::gateway_running(f.app));
    f.runtime.block_on(commands::quit_cleanup(f.app));
    EXPECT_EQ(order, (std::vector<std::string>{"first", "second"}));
    EXPECT_FALSE(commands::gateway_running(f.app));
}

// The quit's clean-up by mode: the hooks always run; only `stop_all` stops the gateway.
TEST(QuitCleanup, AsConfiguredFollowsTheQuitMode) {
    struct Case {
        routing::QuitBehavior mode;
        bool gateway_stopped;
    };
    for (const Case& c : {Case{routing::QuitBehavior::StopAll, true}, Case{routing::QuitBehavior::StopGateway, false},
                          Case{routing::QuitBehavior::ExitOnly, false}}) {
        CommandFixture f([&](routing::AppConfig& cfg) { cfg.quit_behavior = c.mode; });
        int hooks = 0;
        commands::add_quit_hook(f.app, [&]() -> core::Status {
            ++hooks;
            return core::ok();
        });
        auto started = f.runtime.block_on(commands::start_embedded_gateway(f.app));
        ASSERT_TRUE(started) << started.error().chain();
        f.runtime.block_on(commands::quit_cleanup_as_configured(f.app));
        EXPECT_EQ(hooks, 1) << static_cast<int>(c.mode);
        EXPECT_EQ(!commands::gateway_running(f.app), c.gateway_stopped) << static_cast<int>(c.mode);
        f.runtime.block_on(commands::stop_gateway(f.app));
    }
}

TEST(StartupTask, FreshFolderMigratesAndStartsTheWebUi) {
    no_network_git();
    const std::uint16_t webui = free_port();
    CommandFixture f([&](routing::AppConfig& c) {
        c.quit_behavior = routing::QuitBehavior::ExitOnly;
        c.overlay.width = 200.0;
        c.overlay.height = 160.0;
        c.overlay.x = -5;
        c.overlay.y = 40;
        c.overlay.pet_quiet = true;
        c.webui_enabled = true;
        c.webui_port = webui;
    });
    auto host = std::make_shared<OverlayHost>(f.app);
    core::log::CaptureSink logs;
    f.runtime.block_on(commands::run_startup_task(f.app, host));

    EXPECT_EQ(read_all(f.app.config_dir / "migrated-claude-only-v1"), "1");
    EXPECT_EQ(read_all(f.app.config_dir / "migrated-pet-full-v1"), "1");
    auto saved = on_disk(f);
    EXPECT_EQ(saved.quit_behavior, routing::QuitBehavior::StopAll);
    EXPECT_EQ(saved.overlay.width, 198.0);
    EXPECT_EQ(saved.overlay.height, 168.0);
    EXPECT_EQ(saved.overlay.x, -1);
    EXPECT_EQ(saved.overlay.y, -1);
    EXPECT_FALSE(saved.overlay.pet_quiet);
    // The position the window step chose is kept in memory only.
    EXPECT_EQ(f.app.config_copy().overlay.x, 12);
    EXPECT_EQ(host->overlay_calls, 1);

    EXPECT_TRUE(commands::web_ui_address(f.app));
    EXPECT_EQ(logs.find(core::log::Level::Info, "WebUI 已按配置启动，同网段可通过浏览器管理").size(), 1u);
    {
        std::lock_guard g(host->inner.mutex_);
        ASSERT_EQ(host->inner.events.size(), 1u);
        EXPECT_EQ(host->inner.events[0].first, "vorn://status-changed");
    }
}

TEST(StartupTask, MigrationsTable) {
    no_network_git();
    struct Case {
        double width, height;
        int x, y;
        double want_width, want_height;
        int want_x, want_y;
    };
    const Case cases[] = {
        {200.0, 160.0, -5, 40, 198.0, 168.0, -1, -1},
        {300.0, 120.5, -5, 40, 300.0, 120.5, -5, 40},
        {300.0, 120.0, 10, 40, 198.0, 168.0, 10, 40},
    };
    for (const auto& c : cases) {
        CommandFixture f([&](routing::AppConfig& cfg) {
            cfg.overlay.width = c.width;
            cfg.overlay.height = c.height;
            cfg.overlay.x = c.x;
            cfg.overlay.y = c.y;
        });
        f.runtime.block_on(commands::run_startup_task(f.app, nullptr));
        auto o = on_disk(f).overlay;
        EXPECT_EQ(o.width, c.want_width) << c.width << "x" << c.height;
        EXPECT_EQ(o.height, c.want_height) << c.width << "x" << c.height;
        EXPECT_EQ(o.x, c.want_x) << c.width << "x" << c.height;
        EXPECT_EQ(o.y, c.want_y) << c.width << "x" << c.height;
    }
}

TEST(StartupTask, BothMarkersMeanNeitherMigrationRuns) {
    no_network_git();
    CommandFixture f([](routing::AppConfig& c) {
        c.quit_behavior = routing::QuitBehavior::ExitOnly;
        c.overlay.pet_quiet = true;
        c.overlay.pet_roam = false;
    });
    std::ofstream(f.app.config_dir / "migrated-claude-only-v1");
    stdfs::create_directory(f.app.config_dir / "migrated-pet-full-v1");
    f.runtime.block_on(commands::run_startup_task(f.app, nullptr));
    auto saved = on_disk(f);
    EXPECT_EQ(saved.quit_behavior, routing::QuitBehavior::ExitOnly);
    EXPECT_TRUE(saved.overlay.pet_quiet);
    EXPECT_FALSE(saved.overlay.pet_roam);
}

TEST(StartupTask, FailedSaveLeavesNoMarker) {
    no_network_git();
    CommandFixture f([](routing::AppConfig& c) { c.quit_behavior = routing::QuitBehavior::ExitOnly; });
    core::log::CaptureSink logs;
    core::fs::test_hooks::fail_at(core::fs::test_hooks::Step::Rename, "config.toml");
    f.runtime.block_on(commands::run_startup_task(f.app, nullptr));
    core::fs::test_hooks::fail_at(std::nullopt);
    EXPECT_EQ(logs.find(core::log::Level::Warn, "claude-only migration failed").size(), 1u);
    EXPECT_FALSE(stdfs::exists(f.app.config_dir / "migrated-claude-only-v1"));
    f.runtime.block_on(commands::run_startup_task(f.app, nullptr));
    EXPECT_TRUE(stdfs::exists(f.app.config_dir / "migrated-claude-only-v1"));
    EXPECT_EQ(on_disk(f).quit_behavior, routing::QuitBehavior::StopAll);
}

TEST(StartupTask, AutostartGatewayAnswersAfterTheTask) {
    no_network_git();
    CommandFixture f([](routing::AppConfig& c) { c.autostart_gateway = true; });
    f.runtime.block_on(commands::run_startup_task(f.app, nullptr));
    EXPECT_TRUE(commands::gateway_running(f.app));
    auto live = f.runtime.block_on(commands::effective_gateway_config(f.app));
    EXPECT_TRUE(f.runtime.block_on(commands::probe_listen_address(f.app, live)));
    EXPECT_FALSE(stdfs::exists(f.app.config_dir / "gateway.pid"));
}

}  // namespace
}  // namespace vorn::test
