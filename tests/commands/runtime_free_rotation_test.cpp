// The background probe and rotation of the free route on a manual clock, with the route test
// replaced by scripted rows.

#include <gtest/gtest.h>

#include <atomic>

#include "commands/free_route_idle.hpp"
#include "core/log/capture.hpp"
#include "core/text/text.hpp"
#include "gateway/server/state.hpp"
#include "routing/records/provider.hpp"
#include "routing/settings/config_file.hpp"
#include "routing/settings/free_routes.hpp"
#include "runtime_fixture.hpp"
#include "support/service_clock.hpp"

namespace cmd = vorn::commands;
namespace gw = vorn::gateway;
namespace vlog = vorn::core::log;
using namespace std::chrono_literals;
using vorn::core::time::ManualClock;
using vorn::routing::AppConfig;
using vorn::routing::FreeRouteRow;

namespace {

// Gives the model of the first enabled free channel, or an empty text when there is none. The
// tests apply it to the configuration in memory, on disk and in the gateway to see where a
// rotation arrived.
std::string free_model(const AppConfig& cfg) {
    for (const auto& p : cfg.providers)
        if (vorn::routing::is_free_channel(p) && p.enabled) return p.model_name;
    return "";
}

// Latency and speed left out stay empty, as for a route that did not answer.
FreeRouteRow row(std::string model, bool ok, std::optional<std::uint64_t> latency = std::nullopt,
                 std::optional<double> speed = std::nullopt) {
    FreeRouteRow r;
    r.model = std::move(model);
    r.ok = ok;
    r.latency_ms = latency;
    r.tokens_per_sec = speed;
    return r;
}

struct Rotation {
    // These settings make the probe eligible, and `edit` comes last so that a test can take one of
    // them back. The fixture applies the whole function twice, to the file and to the gateway's
    // options, so it has to give the same result on both.
    explicit Rotation(const std::function<void(AppConfig&)>& edit) : f([&](AppConfig& c) {
        vorn::routing::settings::ensure_free_channel(c);
        for (auto& p : c.providers)
            if (vorn::routing::is_free_channel(p)) p.enabled = true;
        c.experimental_free_disclaimer_accepted = true;
        c.experimental_free_idle_probe_enabled = true;
        c.experimental_free_auto_rotate = true;
        if (edit) edit(c);
    }) {
        models = vorn::routing::settings::free_model_ids();
        cmd::spawn_free_route_rotation(f.app, clock, [this]() -> boost::asio::awaitable<std::vector<FreeRouteRow>> {
            ++tests;
            co_return rows;
        });
        // The loop just spawned is the last in the list, so this has to follow the spawn directly.
        loop = f.app.shared->loops.back();
    }
    // The step has to cover the loop's whole sleep, which is at least 300 s even when the
    // configured interval is shorter.
    bool cycle(std::chrono::milliseconds step) { return vorn::test::run_cycle(*loop, clock, step); }
    AppConfig saved() const { return vorn::routing::settings::load_config(f.app.config_file).value().config; }

    // Declared before the fixture and so destroyed after it: the loop may read the clock until the
    // fixture has shut down.
    ManualClock clock;
    vorn::test::RuntimeFixture f;
    std::vector<std::string> models;
    std::vector<FreeRouteRow> rows;
    std::atomic<int> tests{0};
    std::shared_ptr<gw::ServiceLoop> loop;
};

// The sleep is the larger of the interval and 300 s. 300 and 301 sit on either side of the bound,
// and an interval of 0 cannot make the loop spin.
TEST(FreeIdleSleep, AtLeastFiveMinutes) {
    EXPECT_EQ(cmd::free_idle_sleep(0), 300s);
    EXPECT_EQ(cmd::free_idle_sleep(60), 300s);
    EXPECT_EQ(cmd::free_idle_sleep(300), 300s);
    EXPECT_EQ(cmd::free_idle_sleep(301), 301s);
    EXPECT_EQ(cmd::free_idle_sleep(1800), 1800s);
}

TEST(FreeRouteRotation, MovesToTheFastestRouteSavesAndLogs) {
    Rotation r([](AppConfig& c) { c.experimental_free_idle_probe_interval_secs = 60; });
    std::string current = free_model(r.f.app.config_copy());
    // Any model but the current one will do: models[2], or models[3] if the channel already uses
    // models[2]. The test needs at least five ids, as models[4] becomes the failing row.
    std::string fast = r.models[2] == current ? r.models[3] : r.models[2];
    // The fast route wins on both measures, 400 ms against 900 and 55 tokens per second against
    // 10, so this test does not settle which of the two counts more.
    r.rows = {row(current, true, 900, 10.0), row(fast, true, 400, 55.0),
              row(r.models[4], false)};
    vlog::CaptureSink capture;

    // An interval of 60 sleeps 300 s: 299 s are not enough.
    ASSERT_TRUE(vorn::test::eventually([&] { return r.loop->sleeps() == 1; }));
    // The wait above comes first because a sleep begun after this advance would be measured from
    // the later time, and the last second would not end it.
    r.clock.advance(299s);
    // Real time, not the manual clock: a loop that woke too early gets 30 ms to call the route
    // test and be caught.
    std::this_thread::sleep_for(30ms);
    EXPECT_EQ(r.tests.load(), 0);
    r.clock.advance(1s);
    ASSERT_TRUE(vorn::test::eventually([&] { return r.loop->cycles() == 1; }));
    EXPECT_EQ(r.tests.load(), 1);

    // A rotation has to reach all three places: the configuration in memory, the file and the
    // settings the running gateway uses.
    EXPECT_EQ(free_model(r.f.app.config_copy()), fast);
    EXPECT_EQ(free_model(r.saved()), fast);
    EXPECT_EQ(free_model(*gw::current_settings(r.f.app.gateway)), fast);
    EXPECT_EQ(capture.find(vlog::Level::Info, "experimental free idle probe: starting").size(), 1u);
    auto rotated = capture.find(vlog::Level::Info, "experimental free idle probe: rotated to best route");
    ASSERT_EQ(rotated.size(), 1u);
    EXPECT_EQ(rotated[0].target, "vorn_lib::experimental_free_idle");
    EXPECT_EQ(std::get<std::string>(*rotated[0].field("action")), "idle_auto_rotate");
    EXPECT_EQ(std::get<std::string>(*rotated[0].field("reason")), "tps_latency_probe");
    // The record names the route that was left as the current one, although the configuration has
    // already moved on.
    EXPECT_EQ(std::get<std::string>(*rotated[0].field("current_route_id")), current);
    EXPECT_EQ(std::get<std::string>(*rotated[0].field("candidate_route_id")), fast);
    // std::get throws on another type, so these lines also fix the field types: speed is a double,
    // latency an unsigned 64-bit integer.
    EXPECT_EQ(std::get<double>(*rotated[0].field("tokens_per_sec")), 55.0);
    EXPECT_EQ(std::get<std::uint64_t>(*rotated[0].field("latency_ms")), 400u);

    // Next cycle: the provider already uses the best route (in other letter case): kept.
    for (auto& row : r.rows)
        if (row.model == fast) row.model = vorn::core::text::ascii_upper(fast);
    ASSERT_TRUE(r.cycle(300s));
    auto kept = capture.find(vlog::Level::Info, "experimental free idle probe: kept current route");
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(std::get<std::string>(*kept[0].field("reason")), "no_better_route");
    // Names are compared without regard to case, so the upper-case row is the same route and the
    // file keeps its original spelling.
    EXPECT_EQ(free_model(r.saved()), fast);
}

// Each variant takes away one condition: 0 the accepted disclaimer, 1 the probe switch, 2 every
// enabled free channel.
TEST(FreeRouteRotation, NotEligibleOrProbeOffSendsNothing) {
    for (int variant = 0; variant < 3; ++variant) {
        Rotation r([&](AppConfig& c) {
            if (variant == 1) c.experimental_free_idle_probe_enabled = false;
            if (variant == 2)
                for (auto& p : c.providers)
                    if (vorn::routing::is_free_channel(p)) p.enabled = false;
        });
        if (variant == 0) {
            // The loader accepts the disclaimer for an enabled free channel; withdraw it in
            // memory, and let the cycle that noted the old value pass first.
            r.f.app.config->update([](AppConfig& c) { c.experimental_free_disclaimer_accepted = false; });
            ASSERT_TRUE(r.cycle(1800s));
            // The cycle just passed may still have run the route test under the old value, so
            // counting starts afresh here, and the log capture begins only after it too.
            r.tests = 0;
        }
        vlog::CaptureSink capture;
        // The loop must still complete its cycles while it has nothing to do; two of them show
        // that it idles and does not end.
        ASSERT_TRUE(r.cycle(1800s));
        ASSERT_TRUE(r.cycle(1800s));
        EXPECT_EQ(r.tests.load(), 0) << variant;
        EXPECT_TRUE(capture.find(vlog::Level::Info, "experimental free idle probe: starting").empty()) << variant;
    }
}

TEST(FreeRouteRotation, RotationOffProbesButNeverChangesTheConfiguration) {
    Rotation r([](AppConfig& c) { c.experimental_free_auto_rotate = false; });
    std::string current = free_model(r.f.app.config_copy());
    std::string other = r.models[1] == current ? r.models[2] : r.models[1];
    // The only answering row is another route with good figures, so nothing but the switched-off
    // rotation keeps the current one.
    r.rows = {row(other, true, 100, 99.0)};
    auto before = vorn::core::fs::read_file(r.f.app.config_file).value();
    ASSERT_TRUE(r.cycle(1800s));
    EXPECT_EQ(r.tests.load(), 1);
    EXPECT_EQ(free_model(r.f.app.config_copy()), current);
    // Comparing the raw bytes also catches a save that changes something other than the model.
    EXPECT_EQ(vorn::core::fs::read_file(r.f.app.config_file).value(), before);
}

TEST(FreeRouteRotation, NoAnsweringRouteKeepsTheRouteWithAnEmptyCandidate) {
    Rotation r({});
    // The only row failed, so there is no candidate to compare with the current route.
    r.rows = {row(r.models[1], false)};
    vlog::CaptureSink capture;
    ASSERT_TRUE(r.cycle(1800s));
    auto kept = capture.find(vlog::Level::Info, "experimental free idle probe: kept current route");
    ASSERT_EQ(kept.size(), 1u);
    // The field is still written, with an empty text, so a reader of the log finds it in this case
    // too.
    EXPECT_EQ(std::get<std::string>(*kept[0].field("candidate_route_id")), "");
}

}  // namespace
