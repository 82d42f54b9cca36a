// The quit clean-up and the desktop program's start-up task.

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "commands/command_fixture.hpp"
#include "gateway/services/health_probe.hpp"
#include "core/http/client.hpp"
#include "commands/gateway_lifecycle.hpp"
#include "commands/gateway_ops.hpp"
#include "app/quit.hpp"
#include "core/fs/atomic.hpp"
#include "core/log/capture.hpp"
#include "core/process/env.hpp"
#include "gateway/server/state.hpp"
#include "routing/settings/config_file.hpp"
#include "support/raw_http.hpp"
#include "takeover/apply.hpp"

namespace vorn::test {
namespace {

namespace stdfs = std::filesystem;

routing::AppConfig on_disk(CommandFixture& f) {
    return routing::settings::load_or_create_config(vorn::core::os::config_paths_in(f.app.config_dir))->config;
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

void put(const stdfs::path& p, std::string_view text) {
    stdfs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
}

bool pid_alive(pid_t pid) { return core::process::is_alive(pid); }

// Answers on loopback `port` (a gateway's /health).
// Whether any gateway answers on the port (a stray one of the folder, which cannot prove
// itself, included).
bool health_answers(CommandFixture& f, std::uint16_t port) {
    core::http::Client client(f.runtime);
    return f.runtime.block_on(gateway::health_check(client, "127.0.0.1", port));
}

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
    f.runtime.block_on(app::quit_cleanup(f.app));
    EXPECT_EQ(order, (std::vector<std::string>{"first", "second"}));
    EXPECT_FALSE(commands::gateway_running(f.app));
}

// The takeovers given back and every gateway of the folder stopped: the one in this process, the
// background one of the pid file and one started by hand; a serve of another folder is left.
TEST(QuitCleanup, TakeoversGoBackAndEveryGatewayOfTheFolderStops) {
    std::vector<std::uint16_t> ports;
    for (int i = 0; i < 4; ++i) ports.push_back(free_port());
    // Another folder, made first: the fixture's home is HOME for the rest of the test.
    TempHome other;
    const std::uint16_t other_port = free_port();
    write_config(other.config_dir(), [&](routing::AppConfig& c) { c.port = other_port; });
    // The stray gateways are the serve stand-in (they hold no folder lock).
    CommandFixture f(ports_in_order(ports), stray_serve_options());
    const stdfs::path home = f.home.path();
    skeleton_rc_files(home);
    put(home / ".codex" / "config.toml", "# mine\nmodel = \"o3\"\n\n[profiles.fast]\nmodel = \"o4-mini\"\n");
    put(home / ".codex" / "auth.json", "{\n  \"auth_mode\": \"chatgpt\",\n  \"tokens\": {\"id_token\": \"t\"}\n}\n");
    const std::string profile_before = read_all(home / ".profile");
    const std::string bashrc_before = read_all(home / ".bashrc");
    const std::string codex_before = read_all(home / ".codex" / "config.toml");
    const std::string auth_before = read_all(home / ".codex" / "auth.json");

    // The gateways: in this process on the configured port, the background one, one by hand.
    auto started = f.runtime.block_on(commands::start_embedded_gateway(f.app));
    ASSERT_TRUE(started) << started.error().chain();
    ASSERT_TRUE(f.runtime.block_on(commands::launch_background_gateway(f.app)).has_value());
    auto daemon = commands::gateway_daemon_pid(f.app.config_dir, f.app.shared->daemon);
    ASSERT_TRUE(daemon.has_value());
    Spawned spawned;
    spawned.adopt(*daemon);
    const pid_t by_hand = spawned.start({serve_stub_program().string(), "serve"}, f.app.config_dir);
    const pid_t foreign = spawned.start({serve_stub_program().string(), "serve"}, other.config_dir());
    ASSERT_TRUE(eventually(
        [&] {
            int up = 0;
            for (auto p : ports) up += health_answers(f, p) ? 1 : 0;
            return up == 3 && health_answers(f, other_port);
        },
        std::chrono::seconds(30)));

    // Claude Code and Codex taken over, as the takeover commands leave them.
    routing::AppConfig live = f.app.config_copy();
    ASSERT_TRUE(takeover::apply_takeover_profile(f.app.config_dir, live, "claude-code"));
    live.active_takeover_ids = {"claude-code"};
    live.claude_takeover_enabled = true;
    ASSERT_TRUE(takeover::apply_takeover_profile(f.app.config_dir, live, "codex"));
    live.active_takeover_ids.push_back("codex");
    live.codex_takeover_enabled = true;
    f.app.config->update([&](routing::AppConfig& c) {
        c.active_takeover_ids = live.active_takeover_ids;
        c.claude_takeover_enabled = true;
        c.codex_takeover_enabled = true;
    });
    const std::string base = "http://127.0.0.1:" + std::to_string(ports[0]);
    ASSERT_EQ(login_shell_echo("ANTHROPIC_BASE_URL"), base + "\n");
    ASSERT_NE(read_all(home / ".codex" / "config.toml"), codex_before);

    // The quit hooks run before the release: the takeover is still in place for them.
    std::vector<bool> hooks_saw_takeover;
    std::mutex lock;
    for (int i = 0; i < 2; ++i) {
        commands::add_quit_hook(f.app, [&]() -> core::Status {
            std::lock_guard g(lock);
            hooks_saw_takeover.push_back(stdfs::exists(f.app.config_dir / "env.sh"));
            return core::ok();
        });
    }

    f.runtime.block_on(app::quit_cleanup(f.app));

    EXPECT_EQ(hooks_saw_takeover, (std::vector<bool>{true, true}));
    EXPECT_EQ(read_all(home / ".profile"), profile_before);
    EXPECT_EQ(read_all(home / ".bashrc"), bashrc_before);
    EXPECT_EQ(read_all(home / ".codex" / "config.toml"), codex_before);
    EXPECT_EQ(read_all(home / ".codex" / "auth.json"), auth_before);
    EXPECT_EQ(login_shell_echo("ANTHROPIC_BASE_URL"), "\n");
    EXPECT_EQ(login_shell_echo("OPENAI_BASE_URL"), "\n");

    EXPECT_FALSE(commands::gateway_running(f.app));
    EXPECT_FALSE(stdfs::exists(f.app.config_dir / "gateway.pid"));
    EXPECT_TRUE(eventually([&] { return !pid_alive(*daemon) && !pid_alive(by_hand); }));
    for (auto p : ports) EXPECT_FALSE(health_answers(f, p)) << p;
    EXPECT_TRUE(pid_alive(foreign));
    EXPECT_TRUE(health_answers(f, other_port));
    core::process::test_hooks::clear_process_env_overlay();
}

// Codex's files cannot be given back (their writes fail): the release fails, the gateway still
// stops.
TEST(QuitCleanup, AFailingReleaseStillStopsTheGateway) {
    CommandFixture f;
    const stdfs::path codex_config = f.home.path() / ".codex" / "config.toml";
    put(codex_config, "model = \"o3\"\n");
    routing::AppConfig live = f.app.config_copy();
    ASSERT_TRUE(takeover::apply_takeover_profile(f.app.config_dir, live, "codex"));
    f.app.config->update([](routing::AppConfig& c) {
        c.active_takeover_ids = {"codex"};
        c.codex_takeover_enabled = true;
    });
    auto started = f.runtime.block_on(commands::start_embedded_gateway(f.app));
    ASSERT_TRUE(started) << started.error().chain();

    core::fs::test_hooks::fail_at(core::fs::test_hooks::Step::Rename, "config.toml");
    EXPECT_FALSE(takeover::release_takeover_profile(f.app.config_dir, f.app.config_copy(), "codex").has_value())
        << "the release is meant to fail here";
    f.runtime.block_on(app::quit_cleanup(f.app));
    core::fs::test_hooks::fail_at(std::nullopt);
    EXPECT_FALSE(commands::gateway_running(f.app));
    EXPECT_NE(read_all(codex_config), "model = \"o3\"\n") << "not given back";
    core::process::test_hooks::clear_process_env_overlay();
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
        f.runtime.block_on(app::quit_cleanup_as_configured(f.app));
        EXPECT_EQ(hooks, 1) << static_cast<int>(c.mode);
        EXPECT_EQ(!commands::gateway_running(f.app), c.gateway_stopped) << static_cast<int>(c.mode);
        f.runtime.block_on(commands::stop_gateway(f.app, commands::window_lifecycle));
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
    f.runtime.block_on(app::run_startup_task(f.app, host));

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

    EXPECT_EQ(commands::web_ui_address(f.app), "127.0.0.1:" + std::to_string(webui));
    EXPECT_EQ(raw_http_body(raw_http_exchange(
                  "127.0.0.1", webui, "GET /api/health HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n")),
              R"({"ok":true,"service":"VORN WebUI"})");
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
        f.runtime.block_on(app::run_startup_task(f.app, nullptr));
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
    f.runtime.block_on(app::run_startup_task(f.app, nullptr));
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
    f.runtime.block_on(app::run_startup_task(f.app, nullptr));
    core::fs::test_hooks::fail_at(std::nullopt);
    EXPECT_EQ(logs.find(core::log::Level::Warn, "claude-only migration failed").size(), 1u);
    EXPECT_FALSE(stdfs::exists(f.app.config_dir / "migrated-claude-only-v1"));
    f.runtime.block_on(app::run_startup_task(f.app, nullptr));
    EXPECT_TRUE(stdfs::exists(f.app.config_dir / "migrated-claude-only-v1"));
    EXPECT_EQ(on_disk(f).quit_behavior, routing::QuitBehavior::StopAll);
}

// The gateway started by the task answers afterwards; with the configured port held it is this
// process's gateway on a fallback port, and no background one is launched.
TEST(StartupTask, AutostartGatewayAnswersAfterTheTask) {
    no_network_git();
    for (bool held : {false, true}) {
        PortHolder configured;
        if (!held) configured.release();
        const std::uint16_t fallback = free_port();
        CommandFixture f(
            [&](routing::AppConfig& c) {
                c.autostart_gateway = true;
                c.port = held ? configured.port() : fallback;
                c.port_fallback_enabled = held;
                c.port_fallback_ports = {fallback};
            },
            serve_options());
        f.runtime.block_on(app::run_startup_task(f.app, nullptr));
        EXPECT_TRUE(commands::gateway_running(f.app)) << held;
        EXPECT_EQ(f.app.gateway->control.read().bound_port, fallback) << held;
        EXPECT_TRUE(health_answers(f, fallback)) << held;
        EXPECT_FALSE(stdfs::exists(f.app.config_dir / "gateway.pid")) << held;
    }
}

// The old Claude switch without any id: "claude-code" is added, saved and restored (the
// shell file holds the gateway's base).
TEST(StartupTask, TheClaudeSwitchWithoutIdsIsRestored) {
    no_network_git();
    const std::uint16_t port = free_port();
    CommandFixture f([&](routing::AppConfig& c) {
        c.port = port;
        c.claude_takeover_enabled = true;
        c.active_takeover_ids.clear();
    });
    f.runtime.block_on(app::run_startup_task(f.app, nullptr));
    EXPECT_EQ(on_disk(f).active_takeover_ids, (std::vector<std::string>{"claude-code"}));
    EXPECT_TRUE(commands::gateway_running(f.app));
    const std::string env = read_all(f.app.config_dir / "env.sh");
    EXPECT_NE(env.find("http://127.0.0.1:" + std::to_string(port)), std::string::npos) << env;
    EXPECT_TRUE(stdfs::exists(f.app.config_dir / "claude-vorn.sh"));
    core::process::test_hooks::clear_process_env_overlay();
}

// No port to be had: the restore is given up with a warning before anything is written.
TEST(StartupTask, EveryPortHeldGivesUpTheRestore) {
    no_network_git();
    PortHolder configured, fallback;
    commands::RuntimeOptions options = quick_options();
    options.commands.health_attempts = 2;
    options.commands.background_health_attempts = 2;
    CommandFixture f(
        [&](routing::AppConfig& c) {
            c.port = configured.port();
            c.port_fallback_enabled = true;
            c.port_fallback_ports = {fallback.port()};
            c.active_takeover_ids = {"claude-code"};
        },
        options);
    core::log::CaptureSink logs;
    f.runtime.block_on(app::run_startup_task(f.app, nullptr));
    EXPECT_EQ(logs.find(core::log::Level::Warn, "restore takeover gateway failed").size(), 1u);
    EXPECT_FALSE(commands::gateway_running(f.app));
    for (const char* file : {"claude-vorn.sh", "codex-vorn.sh", "env.sh"})
        EXPECT_FALSE(stdfs::exists(f.app.config_dir / file)) << file;
}

// A web interface switched on without a port is not started and nothing is said about it; the
// watchdog and the free-route rotation are started once each.
TEST(StartupTask, NoWebUiWithoutAPortAndOneLoopEach) {
    no_network_git();
    CommandFixture f([](routing::AppConfig& c) {
        c.webui_enabled = true;
        c.webui_port = 0;
    });
    auto host = std::make_shared<RecordingHost>(f.app);
    std::size_t loops_before;
    {
        std::lock_guard g(f.app.shared->loops_lock);
        loops_before = f.app.shared->loops.size();
    }
    core::log::CaptureSink logs;
    f.runtime.block_on(app::run_startup_task(f.app, host));
    EXPECT_EQ(host->starts.load(), 0);
    EXPECT_FALSE(commands::web_ui_address(f.app));
    for (const auto& e : logs.events()) EXPECT_EQ(e.message.find("WebUI"), std::string::npos) << e.message;
    std::lock_guard g(f.app.shared->loops_lock);
    EXPECT_EQ(f.app.shared->loops.size(), loops_before + 2);
}

}  // namespace
}  // namespace vorn::test
