// Health probes of gateway addresses: statuses, waits and the candidate search.

#include <gtest/gtest.h>

#include "core/http/client.hpp"
#include "core/runtime.hpp"
#include "gateway/services/health_probe.hpp"
#include "gateway/services/running_port.hpp"
#include "routing/records/settings.hpp"
#include "support/fake_upstream.hpp"

namespace gw = vorn::gateway;
using namespace std::chrono_literals;
using vorn::test::FakeUpstream;
using vorn::test::ScriptedResponse;

namespace {

// The runtime is declared before the upstreams and the client because they are built on it.
// Members are constructed in that order and destroyed in reverse, so the runtime outlives them.
struct Probes : ::testing::Test {
    Probes() : a(runtime), b(runtime), c(runtime) {
        runtime.start();
        client = std::make_shared<vorn::core::http::Client>(runtime);
    }
    ~Probes() override {
        // The client goes first and the upstreams stop while the runtime is still running. Only
        // then is the runtime stopped and its threads joined.
        client.reset();
        a.stop();
        b.stop();
        c.stop();
        runtime.stop();
        runtime.join();
    }
    bool check(std::uint16_t port) { return runtime.block_on(gw::health_check(*client, "127.0.0.1", port)); }

    vorn::core::Runtime runtime{2};
    FakeUpstream a, b, c;
    std::shared_ptr<vorn::core::http::Client> client;
};

TEST_F(Probes, StatusDecides) {
    // Any status from 200 to 299 counts as healthy. A redirect such as 301 does not.
    const std::pair<int, bool> cases[] = {{200, true}, {201, true}, {299, true}, {301, false}, {404, false}, {503, false}};
    for (auto [status, ok] : cases) {
        a.push(ScriptedResponse::json(status, "{}"));
        EXPECT_EQ(check(a.port()), ok) << status;
        EXPECT_EQ(a.last_request()->path, "/health");
    }
    // No upstream of this test listens on port 9, so the probe must report a failed connection as
    // unhealthy.
    EXPECT_FALSE(check(9));
    // An answer that does not come within the overall limit counts as none.
    a.push(ScriptedResponse::hang());
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_FALSE(check(a.port()));
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
}

TEST_F(Probes, WaitCountsAttempts) {
    // With zero attempts the answer is no, and not a single request is sent.
    EXPECT_FALSE(runtime.block_on(gw::wait_until_healthy(*client, "127.0.0.1", a.port(), 0, 1ms)));
    EXPECT_EQ(a.request_count(), 0u);
    a.push(ScriptedResponse::json(503, "{}"));
    a.push(ScriptedResponse::json(503, "{}"));
    a.push(ScriptedResponse::json(200, "{}"));
    // The third answer is the 200, so the wait ends after 3 of its 6 attempts.
    EXPECT_TRUE(runtime.block_on(gw::wait_until_healthy(*client, "127.0.0.1", a.port(), 6, 1ms)));
    EXPECT_EQ(a.request_count(), 3u);
    EXPECT_FALSE(runtime.block_on(gw::wait_until_healthy(*client, "127.0.0.1", a.port(), 2, 1ms)));
    // The scripted answers are used up, so both allowed attempts fail and the count goes from 3 to
    // 5.
    EXPECT_EQ(a.request_count(), 5u);
}

TEST_F(Probes, FirstAnsweringCandidateInOrder) {
    vorn::routing::AppConfig cfg = vorn::routing::AppConfig::defaults();
    cfg.host = "0.0.0.0";  // probed on 127.0.0.1
    cfg.port = a.port();
    cfg.port_fallback_enabled = true;
    // The main port appears again among the fallbacks and must still be probed once.
    cfg.port_fallback_ports = {b.port(), a.port(), c.port()};
    a.push(ScriptedResponse::json(200, "{}").repeating());
    b.push(ScriptedResponse::json(503, "{}").repeating());
    c.push(ScriptedResponse::json(200, "{}").repeating());
    EXPECT_EQ(runtime.block_on(gw::find_running_port(runtime, client, cfg)), a.port());
    EXPECT_EQ(a.request_count(), 1u);  // each port once

    a.stop();
    // With a stopped and b answering 503, the search moves on to c, the last candidate.
    EXPECT_EQ(runtime.block_on(gw::find_running_port(runtime, client, cfg)), c.port());
    cfg.port_fallback_enabled = false;
    EXPECT_EQ(runtime.block_on(gw::find_running_port(runtime, client, cfg)), std::nullopt);
    // The count of 2 is one probe from each of the first two searches, so c was asked even when a
    // had already answered well.
    EXPECT_EQ(c.request_count(), 2u);  // the last search probed only `port`
}

TEST(ProbeAddress, HostRuleAndUrl) {
    vorn::routing::AppConfig cfg = vorn::routing::AppConfig::defaults();
    cfg.host = "192.168.1.5";
    EXPECT_EQ(gw::probe_host(cfg), "192.168.1.5");
    cfg.allow_lan_access = true;
    EXPECT_EQ(gw::probe_host(cfg), "127.0.0.1");
    cfg.allow_lan_access = false;
    cfg.host = "0.0.0.0";
    EXPECT_EQ(gw::probe_host(cfg), "127.0.0.1");
    EXPECT_EQ(gw::health_url("::1", 8787), "http://[::1]:8787/health");
    EXPECT_EQ(gw::health_url("localhost", 1), "http://localhost:1/health");
}

}  // namespace
