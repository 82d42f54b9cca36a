// Each front end's start and stop of the gateway, through its life-cycle policy, with the real
// embedded gateway on free loopback ports and the serve stand-in as the background gateway (the
// folder's gateway when it takes the folder lock, a stray one when another holds it): what each
// leaves running, what the tray then shows, where each front end finds the gateway, what it
// does with a foreign program on the port, and whether a user's stop holds.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "commands/command_fixture.hpp"
#include "commands/gateway_commands.hpp"
#include "commands/gateway_lifecycle.hpp"
#include "commands/gateway_lock.hpp"
#include "commands/gateway_ops.hpp"
#include "core/fs/atomic.hpp"
#include "core/http/client.hpp"
#include "core/log/capture.hpp"
#include "core/os/user_env.hpp"
#include "desktop/tray_actions.hpp"
#include "gateway/services/watchdog.hpp"
#include "support/fake_upstream.hpp"
#include "support/service_clock.hpp"

namespace vorn::test {
namespace {

// What runs for the configuration folder, and the tray's status line.
struct Running {
    bool embedded = false;
    bool background = false;
    bool folder_lock = false;
    std::string tray;
    bool operator==(const Running&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Running& r) {
    return out << "{embedded=" << r.embedded << " background=" << r.background << " lock=" << r.folder_lock
               << " tray=" << r.tray << "}";
}

std::string tray_status_line(commands::AppRuntime& app) {
    std::vector<desktop::TrayMenuEntry> menu;
    desktop::TrayShell shell;
    shell.set_menu = [&](std::vector<desktop::TrayMenuEntry> entries) { menu = std::move(entries); };
    app.runtime().block_on(desktop::refresh_tray_menu(app, shell));
    for (const auto& entry : menu)
        if (entry.id == "service_status") return entry.text;
    return "<no status line>";
}

Running running(CommandFixture& f) {
    return Running{
        .embedded = commands::gateway_running(f.app),
        .background = f.runtime.block_on(commands::background_gateway_alive(f.app)),
        .folder_lock = !commands::gateway_folder_free(f.app.config_dir).has_value(),
        .tray = tray_status_line(f.app),
    };
}

bool answers(CommandFixture& f, std::uint16_t port) {
    return f.runtime.block_on(commands::gateway_health(f.app, "127.0.0.1", port));
}

constexpr std::string_view runs = "服务：运行中";
constexpr std::string_view stopped = "服务：已停止";

// What serves the folder's stored port before the start.
enum class Before : std::uint8_t {
    Nothing,
    // The background gateway, holding the folder's lock (the folder's gateway).
    FolderGateway,
    // A background gateway of the folder without its lock (a stray one, as older builds left).
    Stray,
};

struct Row {
    std::string_view name;
    const commands::LifecyclePolicy& policy;
    Before before;
    // The start answers the fallback port's address (the configured one is taken).
    bool on_fallback;
    Running after_start;
    Running after_stop;
};

// The serve stand-in as a stray gateway: started while the test holds the folder's lock (so it
// runs without it), noted in "gateway.pid", the lock let go once it answers.
void launch_stray(CommandFixture& f, Spawned& spawned, std::uint16_t port) {
    auto held = commands::GatewayFolderLock::take(f.app.config_dir);
    ASSERT_TRUE(held.has_value());
    const pid_t pid = spawned.start({serve_stub_program().string(), "serve"}, f.app.config_dir);
    ASSERT_TRUE(core::fs::write_atomic(f.app.config_dir / "gateway.pid", std::to_string(pid)).has_value());
    core::http::Client client(f.runtime);
    ASSERT_TRUE(eventually([&] { return f.runtime.block_on(gateway::health_check(client, "127.0.0.1", port)); }));
}

TEST(GatewayLifecycle, WhatEachFrontEndsStartAndStopLeaveRunning) {
    using R = Running;
    const std::string run(runs);
    const std::string stop(stopped);
    const std::vector<Row> rows = {
        // The window starts its own server and stops every form of the gateway.
        {"window", commands::window_lifecycle, Before::Nothing, false, R{true, false, true, run},
         R{false, false, false, stop}},
        // This folder's gateway is joined (it proved itself); the stop ends it too.
        {"window joins", commands::window_lifecycle, Before::FolderGateway, false, R{false, true, true, run},
         R{false, false, false, stop}},
        // A stray gateway cannot prove itself: the window serves beside it, on the fallback port.
        {"window beside stray", commands::window_lifecycle, Before::Stray, true, R{true, true, true, run},
         R{false, false, false, stop}},
        // The tray starts the server of this process whatever answers, and stops only it.
        {"tray", commands::tray_lifecycle, Before::Nothing, false, R{true, false, true, run},
         R{false, false, false, stop}},
        {"tray beside stray", commands::tray_lifecycle, Before::Stray, true, R{true, true, true, run},
         R{false, true, false, stop}},
        // serve holds the folder, runs its own server in the foreground and stops only it.
        {"serve", commands::serve_lifecycle, Before::Nothing, false, R{true, false, true, run},
         R{false, false, false, stop}},
        {"serve beside stray", commands::serve_lifecycle, Before::Stray, true, R{true, true, true, run},
         R{false, true, false, stop}},
        // me starts as the window does; the run's end leaves a joined gateway running.
        {"me", commands::me_lifecycle, Before::Nothing, false, R{true, false, true, run},
         R{false, false, false, stop}},
        {"me joins", commands::me_lifecycle, Before::FolderGateway, false, R{false, true, true, run},
         R{false, true, true, run}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.name));
        const std::uint16_t port = free_port();
        const std::uint16_t fallback = free_port();
        CommandFixture f(ports_in_order({port, fallback}), stray_serve_options());
        Spawned spawned;
        if (row.before == Before::FolderGateway) {
            auto launched = f.runtime.block_on(commands::launch_background_gateway(f.app));
            ASSERT_TRUE(launched.has_value()) << launched.error().chain();
            ASSERT_TRUE(eventually([&] { return answers(f, port); }));
        } else if (row.before == Before::Stray) {
            launch_stray(f, spawned, port);
        }

        commands::StartPlan plan;
        if (&row.policy == &commands::serve_lifecycle) plan.planned = f.app.config_copy();
        auto url = f.runtime.block_on(commands::start_gateway(f.app, row.policy, std::move(plan)));
        ASSERT_TRUE(url.has_value()) << url.error().chain();
        EXPECT_EQ(*url, "http://127.0.0.1:" + std::to_string(row.on_fallback ? fallback : port));
        EXPECT_EQ(running(f), row.after_start);

        f.runtime.block_on(commands::stop_gateway(f.app, row.policy));
        EXPECT_EQ(running(f), row.after_stop);
    }
}

// The stored port is held by a foreign HTTP server that answers 200 on "/health": no front end
// joins it or sends it the gateway key, each says the port is taken; once this folder's gateway
// runs on the fallback port, every front end finds it there and the clients are written for it.
TEST(GatewayLifecycle, AForeignServerOnTheStoredPortIsNeverJoinedAndTheFallbackIsUsedEverywhere) {
    FakeUpstream foreign;
    foreign.push(ScriptedResponse::json(200, R"({"ok":true,"service":"VORN"})").repeating());
    const std::uint16_t fallback = free_port();
    const std::string key = "vorn-foreign-test-key-0123456789abcdef";
    CommandFixture f(
        [&](routing::AppConfig& c) {
            ports_in_order({foreign.port(), fallback})(c);
            c.gateway_client_api_key = key;
        },
        stray_serve_options());
    const std::string taken = commands::port_taken_text(foreign.port());
    const commands::DaemonOptions& daemon = f.app.shared->daemon;

    // Nothing of this folder runs: each front end says who holds the port.
    auto env = f.runtime.block_on(
        commands::ensure_background_gateway(f.runtime, f.app.config_dir, f.app.config_copy(), false, daemon));
    ASSERT_FALSE(env.has_value());
    EXPECT_TRUE(env.error().message.starts_with(taken)) << env.error().message;
    auto page = f.runtime.block_on(commands::ensure_gateway_running(f.app, false));
    ASSERT_FALSE(page.has_value());
    EXPECT_NE(page.error().message.find(taken), std::string::npos) << page.error().message;
    EXPECT_EQ(member(parsed(f.answer("fetch_local_models")), "error"), core::json::write(core::json::Value(taken)));
    EXPECT_EQ(member(parsed(f.answer("get_status")), "running"), "false");
    EXPECT_EQ(tray_status_line(f.app), stopped);

    // The folder's gateway starts in the background and takes the fallback port.
    auto started = f.runtime.block_on(
        commands::ensure_background_gateway(f.runtime, f.app.config_dir, f.app.config_copy(), true, daemon));
    ASSERT_TRUE(started.has_value()) << started.error().chain();
    EXPECT_TRUE(started->started_now);
    EXPECT_EQ(started->record.port, fallback);
    EXPECT_GT(started->record.pid, 0);

    const std::string url = "http://127.0.0.1:" + std::to_string(fallback);
    EXPECT_EQ(f.runtime.block_on(commands::effective_gateway_config(f.app)).port, fallback);
    auto status = parsed(f.answer("get_status"));
    EXPECT_EQ(member(status, "running"), "true");
    EXPECT_EQ(member(status, "listen_port"), std::to_string(fallback));
    EXPECT_EQ(tray_status_line(f.app), runs);
    // me (as the window) joins it there; env finds it without starting another.
    auto me = f.runtime.block_on(commands::start_gateway(f.app, commands::me_lifecycle));
    ASSERT_TRUE(me.has_value()) << me.error().chain();
    EXPECT_EQ(*me, url);
    EXPECT_FALSE(commands::gateway_running(f.app));
    auto again = f.runtime.block_on(
        commands::ensure_background_gateway(f.runtime, f.app.config_dir, f.app.config_copy(), false, daemon));
    ASSERT_TRUE(again.has_value()) << again.error().chain();
    EXPECT_FALSE(again->started_now);
    EXPECT_EQ(again->record.port, fallback);

    // The takeover and its repair write the clients for the fallback port.
    for (const char* command : {"install_clients_env", "repair_clients_env"}) {
        SCOPED_TRACE(command);
        auto report = parsed(f.answer(command, R"({"client":"claude"})"));
        EXPECT_EQ(member(report, "gateway_reachable"), "true");
        EXPECT_EQ(core::os::read_user_env_var("ANTHROPIC_BASE_URL"), url);
    }
    EXPECT_EQ(f.app.config_copy().port, foreign.port());  // the stored port stays

    // Once stopped, the window's own start is not joined to the foreign server either: it says
    // the port is taken and serves on the fallback port.
    f.runtime.block_on(commands::stop_gateway(f.app, commands::window_lifecycle));
    {
        core::log::CaptureSink logs;
        auto window = f.runtime.block_on(commands::start_gateway(f.app, commands::window_lifecycle));
        ASSERT_TRUE(window.has_value()) << window.error().chain();
        EXPECT_EQ(*window, url);
        EXPECT_TRUE(commands::gateway_running(f.app));
        const auto warned = logs.find(core::log::Level::Warn, "gateway port taken by another program");
        ASSERT_EQ(warned.size(), 1u);
        EXPECT_NE(event_text(warned.front()).find(taken), std::string::npos);
    }

    // The foreign server never saw the gateway key.
    for (const auto& req : foreign.requests()) {
        for (const auto& header : req.headers)
            EXPECT_EQ(std::string(header.value).find(key), std::string::npos) << req.path << " " << header.name;
        EXPECT_EQ(req.path, "/health");
    }
}

// A stop from the tray or the window holds with the watchdog on: two watchdog cycles later the
// gateway is still stopped and the tray says so; a start ends the hold.
TEST(GatewayLifecycle, AUsersStopHoldsAgainstTheWatchdog) {
    for (const commands::LifecyclePolicy* policy : {&commands::tray_lifecycle, &commands::window_lifecycle}) {
        SCOPED_TRACE(std::string(policy->front_end));
        core::time::ManualClock clock;
        const std::uint16_t port = free_port();
        CommandFixture f(
            [&](routing::AppConfig& c) {
                c.port = port;
                c.gateway_watchdog_enabled = true;
            },
            stray_serve_options());
        commands::spawn_watchdog(f.app, clock, gateway::WatchdogOptions{.pause = std::chrono::milliseconds(5)});
        auto loop = f.app.shared->loops.back();
        auto url = f.runtime.block_on(commands::start_gateway(f.app, *policy));
        ASSERT_TRUE(url.has_value()) << url.error().chain();
        EXPECT_EQ(tray_status_line(f.app), runs);

        f.runtime.block_on(commands::stop_gateway(f.app, *policy));
        for (int cycle = 0; cycle < 2; ++cycle) {
            ASSERT_TRUE(run_cycle(*loop, clock, gateway::watchdog_interval));
            EXPECT_FALSE(commands::gateway_running(f.app));
            EXPECT_FALSE(f.runtime.block_on(commands::background_gateway_alive(f.app)));
            EXPECT_FALSE(answers(f, port));
            EXPECT_EQ(tray_status_line(f.app), stopped);
        }

        // Started again by the user, a gateway that goes away is brought back.
        ASSERT_TRUE(f.runtime.block_on(commands::start_gateway(f.app, *policy)).has_value());
        f.runtime.block_on(gateway::stop_gateway_server(f.app.gateway));
        ASSERT_TRUE(run_cycle(*loop, clock, gateway::watchdog_interval));
        EXPECT_TRUE(eventually([&] { return answers(f, port); }));
        EXPECT_EQ(tray_status_line(f.app), runs);
    }
}

TEST(GatewayLifecycle, EnvStartsOnlyTheBackgroundGatewayAndNeverStopsIt) {
    const std::uint16_t port = free_port();
    CommandFixture f(ports_in_order({port}), stray_serve_options());
    const routing::AppConfig cfg = f.app.config_copy();
    const commands::DaemonOptions& daemon = f.app.shared->daemon;

    // Without the start flag nothing starts.
    auto refused = f.runtime.block_on(commands::ensure_background_gateway(f.runtime, f.app.config_dir, cfg, false, daemon));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().message, commands::env_gateway_not_running_text);
    EXPECT_EQ(running(f), (Running{false, false, false, std::string(stopped)}));

    auto started = f.runtime.block_on(commands::ensure_background_gateway(f.runtime, f.app.config_dir, cfg, true, daemon));
    ASSERT_TRUE(started.has_value()) << started.error().chain();
    EXPECT_TRUE(started->started_now);
    EXPECT_EQ(started->record.url(), "http://127.0.0.1:" + std::to_string(port));
    EXPECT_TRUE(answers(f, port));
    EXPECT_EQ(running(f), (Running{false, true, true, std::string(runs)}));

    // A gateway that answers is enough, with or without the flag; the command stops nothing.
    EXPECT_TRUE(f.runtime.block_on(commands::ensure_background_gateway(f.runtime, f.app.config_dir, cfg, false, daemon))
                    .has_value());
    f.runtime.block_on(commands::stop_gateway(f.app, commands::env_lifecycle));
    EXPECT_EQ(running(f), (Running{false, true, true, std::string(runs)}));
}

TEST(GatewayLifecycle, ServeRefusesAFolderAnotherGatewayHolds) {
    const std::uint16_t port = free_port();
    const std::uint16_t fallback = free_port();
    CommandFixture f(ports_in_order({port, fallback}), stray_serve_options());
    auto held = commands::GatewayFolderLock::take(f.app.config_dir);
    ASSERT_TRUE(held.has_value());
    for (const commands::LifecyclePolicy* policy : {&commands::serve_lifecycle, &commands::tray_lifecycle}) {
        SCOPED_TRACE(std::string(policy->front_end));
        auto url = f.runtime.block_on(commands::start_gateway(f.app, *policy));
        ASSERT_FALSE(url.has_value());
        EXPECT_TRUE(commands::gateway_folder_taken(url.error())) << url.error().chain();
        EXPECT_FALSE(commands::gateway_running(f.app));
    }
}

}  // namespace
}  // namespace vorn::test
