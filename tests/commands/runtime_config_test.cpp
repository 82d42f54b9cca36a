// The command runtime: saving and handing the configuration to the gateway, the effective
// port (embedded, background, none), the takeover follow-up, the watchdog through the runtime
// and the final usage flush.

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "commands/runtime.hpp"
#include "core/fs/files.hpp"
#include "core/log/capture.hpp"
#include "core/time/clock.hpp"
#include "gateway/server/server.hpp"
#include "gateway/server/state.hpp"
#include "gateway/services/watchdog.hpp"
#include "routing/settings/config_file.hpp"
#include "routing/stores/request_rule_store.hpp"
#include "runtime_fixture.hpp"
#include "support/fake_upstream.hpp"
#include "support/free_port.hpp"
#include "support/service_clock.hpp"

namespace cmd = vorn::commands;
namespace gw = vorn::gateway;
namespace fs = std::filesystem;
namespace vlog = vorn::core::log;
using namespace std::chrono_literals;
using vorn::routing::AppConfig;
using vorn::test::RuntimeFixture;

namespace {

AppConfig file_config(const RuntimeFixture& f) {
    return vorn::routing::settings::load_config(f.app.config_file).value().config;
}

TEST(LocalGatewayHost, HostRule) {
    struct Case {
        std::string host;
        bool lan;
        std::string want;
    };
    const Case cases[] = {{"0.0.0.0", false, "127.0.0.1"}, {"192.168.1.9", true, "127.0.0.1"},
                          {"localhost", true, "127.0.0.1"}, {"192.168.1.9", false, "192.168.1.9"},
                          {"::1", false, "::1"},           {"", false, ""}};
    for (const auto& c : cases) {
        AppConfig cfg = AppConfig::defaults();
        cfg.host = c.host;
        cfg.allow_lan_access = c.lan;
        EXPECT_EQ(cmd::local_gateway_host(cfg), c.want) << c.host;
    }
}

TEST(AppRuntimeInit, PathsAndConfiguration) {
    RuntimeFixture f([](AppConfig& c) { c.webui_port = 9123; });
    EXPECT_EQ(f.app.config_dir, f.home.config_dir());
    EXPECT_EQ(f.app.config_file, f.home.config_dir() / "config.toml");
    EXPECT_EQ(f.app.log_file, f.home.config_dir() / "vorn.log");
    EXPECT_EQ(f.app.config_copy().webui_port, 9123);
    EXPECT_FALSE(gw::gateway_server_running(f.app.gateway));
    // Copies share the configuration.
    cmd::AppRuntime copy = f.app;
    copy.config->update([](AppConfig& c) { c.webui_port = 9124; });
    EXPECT_EQ(f.app.config_copy().webui_port, 9124);
}

TEST(UpdateSettings, WritesTheFileAndHandsItToTheGateway) {
    std::atomic<int> codex_writes{0};
    cmd::RuntimeOptions options;
    options.hooks.write_codex_takeover = [&](const fs::path&, const AppConfig&) -> vorn::core::Status {
        ++codex_writes;
        return vorn::core::fail("无法写入 Codex 配置");
    };
    RuntimeFixture f({}, std::move(options));
    vlog::CaptureSink capture;

    auto saved = f.runtime.block_on(cmd::update_settings(f.app, [](AppConfig& c) { c.log_retention_days = 11; }));
    ASSERT_TRUE(saved.has_value());
    EXPECT_EQ(saved->log_retention_days, 11u);
    EXPECT_EQ(f.app.config_copy().log_retention_days, 11u);
    EXPECT_EQ(file_config(f).log_retention_days, 11u);
    EXPECT_EQ(gw::current_settings(f.app.gateway)->log_retention_days, 11u);
    EXPECT_EQ(codex_writes.load(), 0);  // the Codex takeover is off

    ASSERT_TRUE(f.runtime.block_on(cmd::update_settings(f.app, [](AppConfig& c) { c.codex_takeover_enabled = true; })));
    EXPECT_EQ(codex_writes.load(), 1);
    auto warns = capture.find(vlog::Level::Warn, "Codex 配置写入失败（不影响 VORN 配置保存）");
    ASSERT_EQ(warns.size(), 1u);
    EXPECT_EQ(warns[0].target, "vorn_lib::commands");
    EXPECT_EQ(std::get<std::string>(*warns[0].field("error")), "无法写入 Codex 配置");

    // An edit that finds nothing to change saves nothing.
    const auto stamp = vorn::routing::settings::config_stamp(f.app.config_file);
    bool asked = false;
    auto unchanged = f.runtime.block_on(cmd::update_settings_if(f.app, [&](AppConfig& c) {
        asked = true;
        c.webui_port = 9333;
        return false;
    }));
    ASSERT_TRUE(unchanged.has_value());
    EXPECT_TRUE(asked);
    EXPECT_NE(unchanged->webui_port, 9333);
    EXPECT_NE(f.app.config_copy().webui_port, 9333);
    EXPECT_EQ(vorn::routing::settings::config_stamp(f.app.config_file), stamp);
    EXPECT_EQ(codex_writes.load(), 1);
}

// A save that cannot write leaves the configuration in memory, the gateway's settings and the
// file as they were, whichever way the write fails.
TEST(UpdateSettings, AFailedSaveChangesNothing) {
    struct Case {
        const char* name;
        bool root_writes_anyway;
        std::function<void(const RuntimeFixture&)> break_write;
    };
    const Case cases[] = {
        {"the file is a folder", false,
         [](const RuntimeFixture& f) {
             fs::remove(f.app.config_file);
             fs::create_directory(f.app.config_file);
         }},
        {"the folder is read-only", true,
         [](const RuntimeFixture& f) { fs::permissions(f.app.config_dir, fs::perms::owner_read | fs::perms::owner_exec); }},
    };
    for (const auto& c : cases) {
        if (c.root_writes_anyway && ::geteuid() == 0) continue;
        RuntimeFixture f;
        const AppConfig before = f.app.config_copy();
        c.break_write(f);
        auto st = f.runtime.block_on(cmd::update_settings(f.app, [](AppConfig& cfg) { cfg.log_retention_days = 12; }));
        fs::permissions(f.app.config_dir, fs::perms::owner_all);
        ASSERT_FALSE(st.has_value()) << c.name;
        EXPECT_EQ(f.app.config_copy(), before) << c.name;
        EXPECT_NE(gw::current_settings(f.app.gateway)->log_retention_days, 12u) << c.name;  // not handed on
    }
}

boost::asio::awaitable<void> update_counting(cmd::AppRuntime app, std::function<void(AppConfig&)> edit,
                                             std::atomic<int>& saved) {
    auto st = co_await cmd::update_settings(app, std::move(edit));
    if (st) ++saved;
}

// Two commands change the configuration while an earlier save still holds the file: each
// edits the newest configuration, so the file and the gateway end with both changes.
TEST(UpdateSettings, SavesWaitingForTheFileKeepEachOthersChange) {
    RuntimeFixture f;
    std::atomic<int> saved{0};
    std::unique_lock hold(f.app.shared->save_lock);  // an earlier save is writing
    f.runtime.spawn(update_counting(f.app, [](AppConfig& c) { c.log_retention_days = 21; }, saved));
    f.runtime.spawn(update_counting(f.app, [](AppConfig& c) { c.webui_port = 9277; }, saved));
    std::this_thread::sleep_for(200ms);  // both have started and wait for the file
    EXPECT_NE(f.app.config_copy().log_retention_days, 21u);  // nothing taken in before it is saved
    hold.unlock();
    for (int i = 0; i < 500 && saved.load() < 2; ++i) std::this_thread::sleep_for(20ms);
    ASSERT_EQ(saved.load(), 2);
    const AppConfig on_disk = file_config(f);
    EXPECT_EQ(on_disk.log_retention_days, 21u);
    EXPECT_EQ(on_disk.webui_port, 9277);
    EXPECT_EQ(f.app.config_copy(), on_disk);
    EXPECT_EQ(gw::current_settings(f.app.gateway)->webui_port, 9277);
    EXPECT_EQ(gw::current_settings(f.app.gateway)->log_retention_days, 21u);
}

// One gateway per configuration folder: while another holder has the folder's lock, no start
// path starts a gateway and each says which one runs; once it is free the embedded gateway
// takes it, records its address, process and a fresh token there (owner-only), and empties the
// record when it lets it go.
TEST(GatewayFolder, AHeldFolderStartsNoSecondGateway) {
    RuntimeFixture f([](AppConfig& c) { c.port = vorn::test::free_port(); });
    std::optional<cmd::GatewayFolderLock> other(cmd::GatewayFolderLock::take(f.app.config_dir).value());
    other->note_address("127.0.0.1", 9);
    const std::string refusal = "此配置目录已有 VORN 网关在运行：http://127.0.0.1:9；请先停止它（" + f.app.config_dir.string() + "）";

    auto started = f.runtime.block_on(cmd::start_embedded_gateway(f.app));
    ASSERT_FALSE(started.has_value());
    EXPECT_EQ(started.error().message, refusal);
    EXPECT_FALSE(cmd::gateway_running(f.app));
    auto launched = f.runtime.block_on(cmd::launch_background_gateway(f.app));
    ASSERT_FALSE(launched.has_value());
    EXPECT_EQ(launched.error().message, refusal);
    EXPECT_FALSE(fs::exists(f.app.config_dir / "gateway.pid"));
    EXPECT_FALSE(cmd::hold_gateway_folder(f.app).has_value());

    const std::string other_token = other->token();
    other.reset();
    EXPECT_FALSE(cmd::read_gateway_record(f.app.config_dir).has_value());
    auto url = f.runtime.block_on(cmd::start_embedded_gateway(f.app));
    ASSERT_TRUE(url.has_value()) << url.error().chain();
    auto record = cmd::read_gateway_record(f.app.config_dir);
    ASSERT_TRUE(record.has_value());
    EXPECT_EQ(record->url(), *url);
    EXPECT_EQ(record->pid, ::getpid());
    EXPECT_EQ(record->token.size(), 64u);
    EXPECT_NE(record->token, other_token);
    EXPECT_EQ(fs::status(f.app.config_dir / "gateway.lock").permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    auto second = cmd::GatewayFolderLock::take(f.app.config_dir);
    ASSERT_FALSE(second.has_value());
    EXPECT_EQ(second.error().message, "此配置目录已有 VORN 网关在运行：" + *url + "；请先停止它（" + f.app.config_dir.string() + "）");
    f.runtime.block_on(cmd::stop_embedded_gateway(f.app));
    EXPECT_FALSE(cmd::read_gateway_record(f.app.config_dir).has_value());
    EXPECT_TRUE(cmd::GatewayFolderLock::take(f.app.config_dir).has_value());
}

TEST(EffectivePort, EmbeddedBackgroundAndNone) {
    std::atomic<int> refreshes{0};
    std::uint16_t refreshed_port = 0;
    cmd::RuntimeOptions options;
    options.hooks.refresh_takeover = [&](const fs::path&, const AppConfig& eff) -> vorn::core::Status {
        ++refreshes;
        refreshed_port = eff.port;
        return {};
    };
    // The configured port is taken; the server falls back to a free one.
    vorn::test::FakeUpstream taken;
    RuntimeFixture f(
        [&](AppConfig& c) {
            c.port = taken.port();
            c.port_fallback_enabled = true;
            c.port_fallback_ports = {0};
        },
        std::move(options));

    // No gateway: the stored configuration unchanged, and nothing to follow.
    EXPECT_EQ(f.runtime.block_on(cmd::effective_gateway_config(f.app)).port, taken.port());
    ASSERT_TRUE(f.runtime.block_on(cmd::sync_takeover_port(f.app)).has_value());
    EXPECT_EQ(refreshes.load(), 0);

    ASSERT_TRUE(f.runtime.block_on(gw::start_gateway_server(f.app.gateway)).has_value());
    auto bound = f.app.gateway->control.read().bound_port;
    ASSERT_NE(bound, taken.port());
    EXPECT_EQ(f.runtime.block_on(cmd::effective_gateway_config(f.app)).port, bound);
    EXPECT_EQ(f.app.config_copy().port, taken.port());  // the stored port never changes
    ASSERT_TRUE(f.runtime.block_on(cmd::sync_takeover_port(f.app)).has_value());
    EXPECT_EQ(refreshes.load(), 1);
    EXPECT_EQ(refreshed_port, bound);
}

TEST(EffectivePort, BackgroundGatewayIsFoundOnItsPort) {
    // Below the kernel's ephemeral range, so no connection of a test beside this one takes it
    // before the background gateway binds it.
    const std::uint16_t port = vorn::test::free_port();
    // Configured port: a closed one; the background gateway serves the first fallback port.
    RuntimeFixture f([&](AppConfig& c) {
        c.port = 9;
        c.port_fallback_enabled = true;
        c.port_fallback_ports = {port};
    });
    vorn::test::write_config(f.app.config_dir, [&](AppConfig& c) { c.port = port; });
    ASSERT_TRUE(f.runtime.block_on(cmd::launch_background_gateway(f.app)).has_value());
    EXPECT_TRUE(f.runtime.block_on(cmd::background_gateway_alive(f.app)));
    EXPECT_TRUE(vorn::test::eventually(
        [&] { return f.runtime.block_on(cmd::effective_gateway_config(f.app)).port == port; }, 8000ms));
    EXPECT_EQ(f.runtime.block_on(cmd::probe_gateway_ports(f.app, f.app.config_copy())), port);
    f.runtime.block_on(cmd::stop_background_gateway(f.app));
    EXPECT_FALSE(f.runtime.block_on(cmd::background_gateway_alive(f.app)));
    EXPECT_EQ(f.runtime.block_on(cmd::effective_gateway_config(f.app)).port, 9);
}

TEST(RuntimeWatchdog, StoppedGatewayIsBackWithinOneCycle) {
    // The loop reads the clock until the fixture's shutdown has stopped it.
    vorn::core::time::ManualClock clock;
    RuntimeFixture f;
    ASSERT_TRUE(f.runtime.block_on(gw::start_gateway_server(f.app.gateway)).has_value());
    cmd::spawn_watchdog(f.app, clock, gw::WatchdogOptions{.pause = 5ms});
    auto loop = f.app.shared->loops.back();
    vlog::CaptureSink capture;
    f.runtime.block_on(gw::stop_gateway_server(f.app.gateway));
    ASSERT_TRUE(vorn::test::run_cycle(*loop, clock, gw::watchdog_interval));
    EXPECT_TRUE(gw::gateway_server_running(f.app.gateway));
    EXPECT_EQ(capture.find(vlog::Level::Warn, "gateway watchdog: unreachable, attempting recovery").size(), 1u);
    EXPECT_EQ(capture.find(vlog::Level::Info, "gateway watchdog: recovery succeeded").size(), 1u);
}

TEST(RuntimeShutdown, PendingUsageIsWritten) {
    vorn::core::time::ManualClock clock;
    RuntimeFixture f;
    cmd::spawn_usage_persistence(f.app, clock);
    auto keys_file = f.app.config_dir / "client-keys.json";
    EXPECT_FALSE(fs::exists(keys_file));
    f.app.gateway->stores.client_keys_dirty = true;
    cmd::shutdown_app_runtime(f.app);
    EXPECT_TRUE(fs::exists(keys_file));
    EXPECT_FALSE(f.app.gateway->stores.client_keys_dirty.load());
}

}  // namespace

// A list another program saves into the folder reaches the running gateway: its request rules
// follow the file without a restart.
TEST(RuntimeConfig, TheGatewayTakesInAListAnotherProgramSaved) {
    RuntimeFixture f;
    auto rules = vorn::routing::load_request_rules(f.app.config_dir);
    ASSERT_EQ(gw::request_rules_snapshot(f.app.gateway), rules);
    ASSERT_FALSE(rules.empty());
    rules.front().name = "renamed elsewhere";
    rules.front().enabled = !rules.front().enabled;
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) ::_exit(vorn::routing::save_request_rules(f.app.config_dir, rules) ? 0 : 1);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    bool seen = false;
    for (int i = 0; i < 500 && !seen; ++i) {
        (void)f.runtime.block_on(gw::settings_snapshot(f.app.gateway));
        seen = gw::request_rules_snapshot(f.app.gateway) == rules;
        if (!seen) std::this_thread::sleep_for(20ms);
    }
    EXPECT_TRUE(seen);
}
