// The gateway under upstream faults and with nothing configured: an upstream that drops its
// stream after the head, and a free channel whose routes still have placeholder origins.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>
#include <cstdlib>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "core/log/capture.hpp"
#include "gateway/accounting/notices.hpp"
#include "gateway/paths/attempt/retry_budget.hpp"
#include "gateway/support/openai_support.hpp"
#include "gateway/support/relay_support.hpp"
#include "routing/settings/free_routes.hpp"
#include "support/loopback_socket.hpp"

namespace gw = vorn::gateway;
using namespace std::chrono_literals;
using vorn::test::json_of;
using vorn::test::OpenAiGateway;
using vorn::test::ScriptedResponse;
using vorn::test::half_closed_to;

namespace {

// A stream whose head and first event arrive, after which the connection is cut.
ScriptedResponse dropping_stream() {
    const std::string first = R"(data: {"choices":[{"delta":{"content":"a"},"index":0}],"model":"up-model"})" "\n\n";
    ScriptedResponse r = ScriptedResponse::sse({{0ms, first}, {0ms, "data: [DONE]\n\n"}});
    r.drop_after = first.size();
    return r.repeating();
}

struct DropCase {
    std::string name;
    std::string path;
    std::string body;
};

// The requests Claude Code and Codex send carry tools: their answers are read before the
// gateway commits to them, so a break-off is a failed attempt of the passes.
TEST(UpstreamFaults, AStreamCutAfterItsHeadEndsWithTheNoticeAfterBoundedPacedAttempts) {
    const std::string tools = R"("tools":[{"type":"function","function":{"name":"run","parameters":{}}}])";
    const std::vector<DropCase> cases = {
        {"chat", "/v1/chat/completions",
         R"({"model":"x","stream":true,"messages":[{"role":"user","content":"q"}],)" + tools + "}"},
        {"responses", "/v1/responses",
         R"({"model":"x","stream":true,"input":"q","tools":[{"type":"function","name":"run","parameters":{}}]})"},
        {"messages", "/v1/messages",
         R"({"model":"x","stream":true,"max_tokens":10,"tools":[{"name":"run","input_schema":{}}],)"
         R"("messages":[{"role":"user","content":"q"}]})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The free channel first, its eleven routes on the fake upstream, and a provider behind
        // it: twelve candidates a pass would sweep in a moment.
        OpenAiGateway gw([](OpenAiGateway&, vorn::routing::AppConfig& cfg) {
            cfg.upstream_retry_budget_ms = 20'000;
            cfg.failover_enabled = true;
            vorn::routing::ProviderConfig free = vorn::routing::settings::builtin_free_channel();
            cfg.providers.insert(cfg.providers.begin(), free);
            cfg.active_provider_id = free.id;
        });
        gw.g.upstream.push(dropping_stream());
        std::mutex mutex;
        std::vector<vorn::core::time::Instant> arrivals;
        gw.g.upstream.on_request([&](const vorn::test::RecordedRequest&) {
            std::lock_guard lock(mutex);
            arrivals.push_back(gw.clock.steady_now());
        });
        setenv("VORN_FREE_ROUTE_ORIGINS", gw.g.upstream.origin().c_str(), 1);
        vorn::core::log::CaptureSink capture;
        const auto before = gw.clock.steady_now();
        auto a = gw.post(c.path, c.body);
        const auto waited = gw.clock.steady_now() - before;
        setenv("VORN_FREE_ROUTE_ORIGINS", "http://127.0.0.1:9", 1);

        EXPECT_EQ(a.status, 200);
        EXPECT_NE(a.body.find("小vo提示"), std::string::npos) << a.body.substr(0, 400);
        EXPECT_LE(waited, std::chrono::seconds(20)) << "within the retry budget";
        std::lock_guard lock(mutex);
        ASSERT_GE(arrivals.size(), 2u);
        EXPECT_LE(arrivals.size(), static_cast<std::size_t>(gw::max_passes));
        for (std::size_t i = 1; i < arrivals.size(); ++i)
            EXPECT_GE(arrivals[i] - arrivals[i - 1], std::chrono::seconds(2)) << "attempt " << i << " came at once";
        // Each failure (per provider) is logged once; its repeats are summed up in one line.
        std::set<std::string> logged;
        std::size_t failure_lines = 0;
        for (const auto& e : capture.events()) {
            if (e.message != "读取上游回复失败" && e.message != "读取 Codex 上游流失败") continue;
            ++failure_lines;
            EXPECT_TRUE(logged.insert(std::get<std::string>(*e.field("provider"))).second) << "logged twice";
        }
        std::uint64_t repeats = 0;
        for (const auto& e : capture.find(vorn::core::log::Level::Warn, "同一次请求内重复的上游失败"))
            repeats += std::get<std::uint64_t>(*e.field("repeats"));
        EXPECT_LT(failure_lines, arrivals.size());
        EXPECT_EQ(failure_lines + repeats, arrivals.size());
    }
}

// Pacing does not keep a request from a healthy candidate: the one whose stream broke off
// waits while the next one answers.
TEST(UpstreamFaults, AfterABreakOffTheNextPassTriesAnotherCandidate) {
    OpenAiGateway gw([](OpenAiGateway& self, vorn::routing::AppConfig& cfg) {
        cfg.failover_enabled = true;
        cfg.providers = {self.provider("p1", "m1"), self.provider("p2", "m2")};
        cfg.active_provider_id = "p1";
    });
    ScriptedResponse once = dropping_stream();
    once.repeat = false;
    gw.g.upstream.push(once);
    auto ok = ScriptedResponse::sse(vorn::test::chat_stream("m2", "fine"));
    gw.g.upstream.push(ok);
    auto a = gw.post("/v1/chat/completions",
                     R"({"model":"x","stream":true,"messages":[{"role":"user","content":"q"}],)"
                     R"("tools":[{"type":"function","function":{"name":"run","parameters":{}}}]})");
    EXPECT_EQ(a.status, 200);
    EXPECT_NE(a.body.find("fine"), std::string::npos) << a.body;
    auto requests = gw.g.upstream.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_NE(requests[0].body.find("\"m1\""), std::string::npos);
    EXPECT_NE(requests[1].body.find("\"m2\""), std::string::npos);
}

TEST(UpstreamFaults, IdleConnectionsTheUpstreamClosesLeaveThePoolAtOnce) {
    OpenAiGateway gw;
    gw.g.upstream.close_idle_after(300ms);
    gw.update_settings([&](vorn::routing::AppConfig& cfg) { cfg.providers = {gw.provider("p1", "up-model")}; });
    // Eight answers held until all eight requests are in: eight connections, pooled after.
    auto gate = std::make_shared<std::atomic<bool>>(false);
    gw.g.upstream.push(ScriptedResponse::json(200, vorn::test::chat_json("up-model", "ok")).repeating().held_until(gate));
    constexpr std::size_t clients = 8;
    std::vector<std::thread> threads;
    std::atomic<std::size_t> answered{0};
    for (std::size_t i = 0; i < clients; ++i)
        threads.emplace_back([&] {
            auto a = gw.post("/v1/chat/completions", R"({"model":"x","messages":[{"role":"user","content":"q"}]})");
            if (a.status == 200) ++answered;
        });
    ASSERT_TRUE(gw.g.upstream.wait_for_requests(clients, 10s));
    gate->store(true);
    for (auto& t : threads) t.join();
    ASSERT_EQ(answered.load(), clients);
    auto& pool = *gw.g.state->upstream.http_client;
    EXPECT_GT(pool.idle_connections(), 0u) << "the answers' connections were kept for reuse";

    // The upstream closes them after 300 ms; the gateway lets go of each as it happens.
    const std::uint16_t upstream_port = gw.g.upstream.port();
    EXPECT_TRUE(vorn::test::eventually([&] { return pool.idle_connections() == 0 && half_closed_to(upstream_port) == 0; },
                                       5s))
        << pool.idle_connections() << " pooled, " << half_closed_to(upstream_port) << " half-closed";

    // A request after that opens a fresh connection and is answered.
    auto a = gw.post("/v1/chat/completions", R"({"model":"x","messages":[{"role":"user","content":"q"}]})");
    EXPECT_EQ(a.status, 200);
    EXPECT_NE(a.body.find("ok"), std::string::npos) << a.body;
}

// The free channel as a fresh home has it: no origin given, so no provider at all.
TEST(FreshHome, PlaceholderFreeRoutesAreSkippedAndTheNoticeSaysHowToAddAProvider) {
    struct Form {
        std::string path;
        std::string body;
    };
    const std::vector<Form> forms = {
        {"/v1/chat/completions", R"({"model":"x","stream":true,"messages":[{"role":"user","content":"q"}]})"},
        {"/v1/chat/completions", R"({"model":"x","messages":[{"role":"user","content":"q"}]})"},
        {"/v1/responses", R"({"model":"x","stream":true,"input":"q"})"},
        {"/v1/messages", R"({"model":"x","max_tokens":5,"messages":[{"role":"user","content":"q"}]})"},
    };
    OpenAiGateway gw([](OpenAiGateway&, vorn::routing::AppConfig& cfg) {
        cfg.failover_enabled = true;
        cfg.providers = {vorn::routing::settings::builtin_free_channel()};
        cfg.active_provider_id = cfg.providers.front().id;
    });
    const char* saved = std::getenv("VORN_FREE_ROUTE_ORIGINS");
    const std::string restore = saved ? saved : "";
    unsetenv("VORN_FREE_ROUTE_ORIGINS");
    const std::string not_configured(gw::notice_text(gw::NoticeKind::NotConfigured));
    EXPECT_NE(not_configured.find("vorn-cli init"), std::string::npos);
    for (const auto& f : forms) {
        SCOPED_TRACE(f.path + " " + f.body);
        const auto before = gw.clock.steady_now();
        auto a = gw.post(f.path, f.body);
        EXPECT_EQ(a.status, 200);
        EXPECT_NE(a.body.find(not_configured), std::string::npos) << a.body;
        EXPECT_EQ(gw.clock.steady_now(), before) << "answered without a wait";
    }
    EXPECT_EQ(gw.g.upstream.request_count(), 0u);
    auto models = json_of(gw.g.send("GET", "/v1/models").body);
    ASSERT_NE(models.pointer("/data/0/status"), nullptr);
    EXPECT_EQ(models.pointer("/data/0/status")->as_string(), "not configured");

    // Origins given: the same channel is a provider like any other.
    setenv("VORN_FREE_ROUTE_ORIGINS", gw.g.upstream.origin().c_str(), 1);
    gw.g.upstream.push(ScriptedResponse::json(200, vorn::test::chat_json("kilo-auto/free", "hello")));
    auto a = gw.post("/v1/chat/completions", R"({"model":"x","messages":[{"role":"user","content":"q"}]})");
    EXPECT_NE(a.body.find("hello"), std::string::npos) << a.body;
    EXPECT_EQ(gw.g.upstream.request_count(), 1u);
    models = json_of(gw.g.send("GET", "/v1/models").body);
    EXPECT_EQ(models.pointer("/data/0/status"), nullptr);
    if (saved) setenv("VORN_FREE_ROUTE_ORIGINS", restore.c_str(), 1);
}

}  // namespace
