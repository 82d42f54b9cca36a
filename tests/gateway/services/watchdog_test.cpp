// The watchdog on a manual clock: a stopped embedded gateway is back within one cycle with its
// log events; a failed embedded start falls back to the background gateway; off means no
// recovery; quitting ends the loop.

#include <gtest/gtest.h>

#include <atomic>

#include "core/log/capture.hpp"
#include "core/time/clock.hpp"
#include "gateway/server/server.hpp"
#include "gateway/services/watchdog.hpp"
#include "support/gateway_fixture.hpp"
#include "support/service_clock.hpp"

namespace gw = vorn::gateway;
namespace vlog = vorn::core::log;
using namespace std::chrono_literals;
using vorn::core::time::ManualClock;
using vorn::routing::AppConfig;
using vorn::test::GatewayFixture;
using vorn::test::ScriptedResponse;

namespace {

// Stands in for the application commands: their settings are the gateway's configured ones
// (port 0 unless a test sets one), the effective port is the bound one while the server runs.
class FakeHost final : public gw::WatchdogHost {
public:
    explicit FakeHost(GatewayFixture& g) : g_(g), config_(*gw::current_settings(g.state)) {}

    AppConfig settings() override {
        std::lock_guard lock(mutex_);
        return config_;
    }
    boost::asio::awaitable<AppConfig> effective_settings() override {
        AppConfig c = settings();
        if (gw::gateway_server_running(g_.state)) c.port = g_.state->control.read().bound_port;
        co_return c;
    }
    boost::asio::awaitable<vorn::core::Status> sync_port_change() override {
        ++syncs;
        co_return vorn::core::ok();
    }
    boost::asio::awaitable<vorn::core::Status> launch_background_gateway() override {
        ++launches;
        if (launch) launch();
        if (launch_error.empty()) co_return vorn::core::ok();
        co_return vorn::core::fail(launch_error);
    }
    bool quitting() override { return quit.load(); }

    void edit(const std::function<void(AppConfig&)>& fn) {
        std::lock_guard lock(mutex_);
        fn(config_);
    }

    std::atomic<int> syncs{0}, launches{0};
    std::atomic<bool> quit{false};
    std::function<void()> launch;
    std::string launch_error;

private:
    GatewayFixture& g_;
    std::mutex mutex_;
    AppConfig config_;
};

struct Watched {
    Watched() {
        EXPECT_TRUE(g.start().has_value());
        host = std::make_shared<FakeHost>(g);
    }
    void start() { loop = gw::start_watchdog(g.state, host, clock, gw::WatchdogOptions{.pause = 5ms}); }
    ~Watched() {
        if (loop) loop->stop_and_wait();
    }
    bool cycle() { return vorn::test::run_cycle(*loop, clock, gw::watchdog_interval); }

    ManualClock clock;
    GatewayFixture g;
    std::shared_ptr<FakeHost> host;
    std::shared_ptr<gw::ServiceLoop> loop;
};

std::size_t count(const vlog::CaptureSink& c, vlog::Level level, std::string_view message) {
    return c.find(level, message).size();
}

TEST(Watchdog, StoppedEmbeddedGatewayIsBroughtBackWithinOneCycle) {
    Watched w;
    vlog::CaptureSink capture;
    w.start();
    ASSERT_TRUE(w.cycle());  // healthy: nothing happens
    EXPECT_EQ(count(capture, vlog::Level::Warn, "gateway watchdog: unreachable, attempting recovery"), 0u);

    w.g.stop();
    ASSERT_FALSE(gw::gateway_server_running(w.g.state));
    ASSERT_TRUE(w.cycle());
    EXPECT_TRUE(gw::gateway_server_running(w.g.state));
    EXPECT_EQ(count(capture, vlog::Level::Warn, "gateway watchdog: unreachable, attempting recovery"), 1u);
    EXPECT_EQ(count(capture, vlog::Level::Info, "gateway watchdog: recovery succeeded"), 1u);
    EXPECT_EQ(w.host->syncs.load(), 1);
    EXPECT_EQ(w.host->launches.load(), 0);
    EXPECT_EQ(w.g.send("GET", "/health").status, 200);
    for (const auto& e : capture.events()) {
        if (e.message.starts_with("gateway watchdog")) {
            EXPECT_EQ(e.target, "vorn_lib::gateway_watchdog");
        }
    }

    // The next cycle checks the port the server bound (port 0 is configured) and finds it.
    ASSERT_TRUE(w.cycle());
    EXPECT_EQ(count(capture, vlog::Level::Warn, "gateway watchdog: unreachable, attempting recovery"), 1u);
}

TEST(Watchdog, FailedEmbeddedStartFallsBackToTheBackgroundGateway) {
    Watched w;
    w.g.stop();
    // The configured port is taken by the fake upstream, which answers /health with 500 until
    // the "background gateway" is started.
    auto port = w.g.upstream.port();
    w.host->edit([&](AppConfig& c) {
        c.port = port;
        c.port_fallback_enabled = false;
    });
    auto cfg = *gw::current_settings(w.g.state);
    cfg.port = port;
    cfg.port_fallback_enabled = false;
    gw::apply_settings(w.g.state, cfg);
    w.host->launch = [&] { w.g.upstream.push(ScriptedResponse::json(200, "{}").for_path("/health").repeating()); };

    vlog::CaptureSink capture;
    w.start();
    ASSERT_TRUE(w.cycle());
    EXPECT_EQ(count(capture, vlog::Level::Warn, "watchdog embedded start failed"), 1u);
    EXPECT_EQ(w.host->launches.load(), 1);
    EXPECT_EQ(count(capture, vlog::Level::Info, "gateway watchdog: recovery succeeded"), 1u);
    EXPECT_EQ(w.host->syncs.load(), 1);
}

TEST(Watchdog, RecoveryFailuresAreLoggedAndTheLoopGoesOn) {
    Watched w;
    w.g.stop();
    auto port = w.g.upstream.port();
    w.host->edit([&](AppConfig& c) {
        c.port = port;
        c.port_fallback_enabled = false;
    });
    auto cfg = *gw::current_settings(w.g.state);
    cfg.port = port;
    cfg.port_fallback_enabled = false;
    gw::apply_settings(w.g.state, cfg);

    vlog::CaptureSink capture;
    w.host->launch_error = "后台启动 vorn-cli serve 失败";
    w.start();
    ASSERT_TRUE(w.cycle());
    auto failed = capture.find(vlog::Level::Warn, "gateway watchdog recovery failed");
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(std::get<std::string>(*failed[0].field("error")), "后台启动 vorn-cli serve 失败");

    // A launch that succeeds but brings up nothing.
    w.host->launch_error.clear();
    ASSERT_TRUE(w.cycle());
    failed = capture.find(vlog::Level::Warn, "gateway watchdog recovery failed");
    ASSERT_EQ(failed.size(), 2u);
    EXPECT_EQ(std::get<std::string>(*failed[1].field("error")), "watchdog: health check still failing after recovery");
    EXPECT_EQ(w.host->syncs.load(), 0);
    EXPECT_FALSE(w.loop->finished());
}

TEST(Watchdog, DisabledWatchdogNeverRecovers) {
    Watched w;
    w.host->edit([](AppConfig& c) { c.gateway_watchdog_enabled = false; });
    w.g.stop();
    vlog::CaptureSink capture;
    w.start();
    ASSERT_TRUE(w.cycle());
    ASSERT_TRUE(w.cycle());
    EXPECT_FALSE(gw::gateway_server_running(w.g.state));
    EXPECT_TRUE(capture.events().empty() ||
                count(capture, vlog::Level::Warn, "gateway watchdog: unreachable, attempting recovery") == 0);
}

TEST(Watchdog, QuittingEndsTheLoopAfterItsSleep) {
    Watched w;
    w.g.stop();
    vlog::CaptureSink capture;
    w.start();
    w.host->quit = true;
    ASSERT_TRUE(w.cycle());
    EXPECT_TRUE(vorn::test::eventually([&] { return w.loop->finished(); }));
    EXPECT_EQ(count(capture, vlog::Level::Info, "gateway watchdog: quitting, stop watching"), 1u);
    EXPECT_EQ(count(capture, vlog::Level::Warn, "gateway watchdog: unreachable, attempting recovery"), 0u);
    EXPECT_FALSE(gw::gateway_server_running(w.g.state));
}

}  // namespace
