// Each front end's start and stop of the gateway, through its life-cycle policy, with the real
// embedded gateway on free loopback ports and the serve stand-in as the background gateway (it
// holds no folder lock): what each leaves running, and what the tray then shows.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "commands/command_fixture.hpp"
#include "commands/gateway_lifecycle.hpp"
#include "commands/gateway_lock.hpp"
#include "commands/gateway_ops.hpp"
#include "desktop/tray_actions.hpp"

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

struct Row {
    std::string_view name;
    const commands::LifecyclePolicy& policy;
    // A background gateway already serves the folder's configured port before the start.
    bool background_before;
    // The start answers the fallback port's address (the configured one is taken).
    bool on_fallback;
    Running after_start;
    Running after_stop;
};

TEST(GatewayLifecycle, WhatEachFrontEndsStartAndStopLeaveRunning) {
    using R = Running;
    const std::vector<Row> rows = {
        // The window starts its own server and stops every form of the gateway.
        {"window", commands::window_lifecycle, false, false, R{true, false, true, std::string(runs)},
         R{false, false, false, std::string(stopped)}},
        // A gateway that answers is joined; the stop ends the background gateway too.
        {"window joins", commands::window_lifecycle, true, false, R{false, true, false, std::string(stopped)},
         R{false, false, false, std::string(stopped)}},
        // The tray starts the server of this process whatever answers, and stops only it.
        {"tray", commands::tray_lifecycle, false, false, R{true, false, true, std::string(runs)},
         R{false, false, false, std::string(stopped)}},
        {"tray beside background", commands::tray_lifecycle, true, true, R{true, true, true, std::string(runs)},
         R{false, true, false, std::string(stopped)}},
        // serve holds the folder, runs its own server in the foreground and stops only it.
        {"serve", commands::serve_lifecycle, false, false, R{true, false, true, std::string(runs)},
         R{false, false, false, std::string(stopped)}},
        {"serve beside background", commands::serve_lifecycle, true, true, R{true, true, true, std::string(runs)},
         R{false, true, false, std::string(stopped)}},
        // me starts as the window does; the run's end leaves a joined background gateway.
        {"me", commands::me_lifecycle, false, false, R{true, false, true, std::string(runs)},
         R{false, false, false, std::string(stopped)}},
        {"me joins", commands::me_lifecycle, true, false, R{false, true, false, std::string(stopped)},
         R{false, true, false, std::string(stopped)}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.name));
        const std::uint16_t port = free_port();
        const std::uint16_t fallback = free_port();
        CommandFixture f(ports_in_order({port, fallback}), stray_serve_options());
        if (row.background_before) {
            auto launched = f.runtime.block_on(commands::launch_background_gateway(f.app));
            ASSERT_TRUE(launched.has_value()) << launched.error().chain();
            ASSERT_TRUE(eventually([&] { return answers(f, port); }));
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
    EXPECT_TRUE(answers(f, port));
    EXPECT_EQ(running(f), (Running{false, true, false, std::string(stopped)}));

    // A gateway that answers is enough, with or without the flag; the command stops nothing.
    EXPECT_TRUE(f.runtime.block_on(commands::ensure_background_gateway(f.runtime, f.app.config_dir, cfg, false, daemon))
                    .has_value());
    f.runtime.block_on(commands::stop_gateway(f.app, commands::env_lifecycle));
    EXPECT_EQ(running(f), (Running{false, true, false, std::string(stopped)}));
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
