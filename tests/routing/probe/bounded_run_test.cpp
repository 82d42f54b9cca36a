// The test of all free routes: reuse of fresh verdicts, the bounded parallel run, the budget,
// the filter, the cache file written at the end and the log events of a run.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "core/fs/files.hpp"
#include "probe_net_fixture.hpp"
#include "routing/probe/bounded_run.hpp"
#include "routing/probe/free_route_catalogue.hpp"
#include "routing/probe/free_route_probe.hpp"
#include "routing/probe/probe_cache.hpp"
#include "routing/settings/free_routes.hpp"

using namespace vorn::routing;
using namespace vorn::routing::probe;
using vorn::core::log::Level;
using vorn::test::ScriptedResponse;
using namespace std::chrono_literals;

namespace {

constexpr const char* chat_reply = R"({"choices":[{"message":{"content":"在"}}],"usage":{"completion_tokens":4}})";
constexpr const char* tool_call_reply =
    R"({"choices":[{"message":{"content":"在","tool_calls":[{"id":"c1","type":"function","function":{"name":"ping_probe","arguments":"{}"}}]}}]})";

class FreeProbeRun : public vorn::test::ProbeNetTest {
protected:
    std::vector<FreeRouteRow> run(FreeTestOptions options = {}) {
        return runtime.block_on(free_models_test(FreeTestTools{runtime, *client, &clock}, config_dir(), std::move(options)));
    }
    std::filesystem::path cache_file() const { return probe_cache_path(config_dir()); }

    // A fresh verdict for every catalogue route (and one for a model that left the catalogue).
    void fill_cache() {
        FreeProbeCache cache;
        for (const auto& t : free_route_targets()) {
            FreeRouteRow r;
            r.model = t.model;
            r.ok = true;
            r.latency_ms = 100 + t.route_id;
            r.tokens_per_sec = 1.0;
            probe_cache_insert(cache, t.model, route_fingerprint(t.base_url, t.model), r, clock);
        }
        probe_cache_insert(cache, "retired/model", "x|retired/model", FreeRouteRow{}, clock);
        save_probe_cache(cache_file(), cache);
    }

    template <class T>
    static T field(const vorn::core::log::Event& e, std::string_view name) {
        return std::get<T>(*e.field(name));
    }
};

TEST_F(FreeProbeRun, FreshCacheProbesNothingAndStillWritesTheFile) {
    fill_cache();
    auto rows = run();
    EXPECT_EQ(upstream->request_count(), 0u);
    ASSERT_EQ(rows.size(), vorn::routing::settings::free_route_count);
    auto ids = settings::free_model_ids();
    for (std::size_t i = 0; i < rows.size(); ++i) {
        EXPECT_EQ(rows[i].model, ids[i]);
        EXPECT_TRUE(rows[i].from_cache);
        EXPECT_EQ(rows[i].latency_ms, 100 + i);
    }
    auto started = logs.find(Level::Info, "free model test started");
    ASSERT_EQ(started.size(), 1u);
    EXPECT_EQ(field<std::uint64_t>(started[0], "routes"), vorn::routing::settings::free_route_count);
    EXPECT_EQ(field<std::uint64_t>(started[0], "to_probe"), 0u);
    EXPECT_EQ(field<std::uint64_t>(started[0], "budget_ms"), 0u);
    EXPECT_FALSE(field<bool>(started[0], "force"));
    auto finished = logs.find(Level::Info, "free model test finished");
    ASSERT_EQ(finished.size(), 1u);
    EXPECT_EQ(field<std::uint64_t>(finished[0], "probed"), 0u);
    EXPECT_EQ(field<std::uint64_t>(finished[0], "from_cache"), 0u) << "counts only fallbacks";
    // The file was written again: the retired model is gone from it.
    auto cache = load_probe_cache(cache_file());
    EXPECT_EQ(cache.size(), vorn::routing::settings::free_route_count);
    EXPECT_FALSE(cache.contains("retired/model"));
}

TEST_F(FreeProbeRun, ProbesEveryRouteAndRemembersTheVerdicts) {
    // Gateway 1: answers, but calls no tools. Gateway 2: server errors. Gateways 3 and 4: call
    // tools. Gateway 5: refuses the key.
    upstream->push(ScriptedResponse::json(200, chat_reply).for_path("/api/gateway/v1/chat/completions").repeating());
    upstream->push(ScriptedResponse::text(503, "busy").for_path("/api/v1/chat/completions").repeating());
    upstream->push(ScriptedResponse::json(200, tool_call_reply).for_path("/v1/chat/completions").repeating());
    upstream->push(ScriptedResponse::text(401, "").for_path("/openai/v1/chat/completions").repeating());

    auto rows = run();
    ASSERT_EQ(rows.size(), vorn::routing::settings::free_route_count);
    auto ids = settings::free_model_ids();
    for (std::size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE(ids[i]);
        EXPECT_EQ(rows[i].model, ids[i]);
        EXPECT_FALSE(rows[i].from_cache);
        FreeProbeCategory expected = i <= 3   ? FreeProbeCategory::ChatOnly
                                     : i <= 6 ? FreeProbeCategory::Transient
                                     : i <= 8 ? FreeProbeCategory::Ok
                                              : FreeProbeCategory::Reject;
        EXPECT_EQ(rows[i].category, expected);
        EXPECT_EQ(rows[i].ok, i <= 3 || i == 7 || i == 8);
    }
    // Answering routes got a chat and a tool request, the others one.
    EXPECT_EQ(upstream->request_count(), 4u * 2 + 3 + 2 * 2 + 2);
    auto finished = logs.find(Level::Info, "free model test finished");
    ASSERT_EQ(finished.size(), 1u);
    EXPECT_EQ(field<std::uint64_t>(finished[0], "probed"), vorn::routing::settings::free_route_count);
    EXPECT_EQ(field<std::uint64_t>(finished[0], "unanswered"), 0u);

    auto cache = load_probe_cache(cache_file());
    ASSERT_EQ(cache.size(), vorn::routing::settings::free_route_count);
    EXPECT_EQ(cache.at("kilo-auto/free").fingerprint, upstream->origin() + "/api/gateway|kilo-auto/free");
    EXPECT_EQ(cache.at("kilo-auto/free").category, FreeProbeCategory::ChatOnly);
    EXPECT_EQ(cache.at("openai").category, FreeProbeCategory::Reject);

    // Within the lifetimes nothing is probed again; once the transient verdicts age out, only
    // their routes are.
    std::size_t before = upstream->request_count();
    EXPECT_EQ(run().size(), vorn::routing::settings::free_route_count);
    EXPECT_EQ(upstream->request_count(), before);
    clock.advance(10min);
    rows = run();
    EXPECT_EQ(upstream->request_count(), before + 3);
    for (std::size_t i = 0; i < rows.size(); ++i) EXPECT_EQ(rows[i].from_cache, i < 4 || i > 6) << i;
}

TEST_F(FreeProbeRun, FilterSelectsOneRoute) {
    upstream->push(ScriptedResponse::json(200, tool_call_reply).repeating());
    auto rows = run(FreeTestOptions{" OPENAI ", false, std::nullopt});
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].model, "openai") << "the catalogue's form";
    EXPECT_EQ(upstream->last_request()->path, "/openai/v1/chat/completions");

    rows = run(FreeTestOptions{"KILO-AUTO/FREE", true, std::nullopt});
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].model, "kilo-auto/free");

    EXPECT_TRUE(run(FreeTestOptions{"gpt-4o", false, std::nullopt}).empty());
    std::size_t before = upstream->request_count();
    EXPECT_EQ(run(FreeTestOptions{"  ", false, std::nullopt}).size(), vorn::routing::settings::free_route_count) << "a blank filter is no filter";
    EXPECT_EQ(upstream->request_count(), before + 2 * 9) << "two routes still have fresh verdicts";
}

TEST_F(FreeProbeRun, ZeroBudgetCutsEveryJobAtOnce) {
    auto rows = run(FreeTestOptions{std::nullopt, false, 0ms});
    EXPECT_TRUE(rows.empty());
    EXPECT_EQ(upstream->request_count(), 0u);
    auto skipped = logs.find(Level::Warn, "free route probe skipped by total budget");
    ASSERT_EQ(skipped.size(), vorn::routing::settings::free_route_count);
    EXPECT_EQ(field<std::string>(skipped[0], "status"), "budget_exceeded");
    auto finished = logs.find(Level::Info, "free model test finished");
    ASSERT_EQ(finished.size(), 1u);
    EXPECT_EQ(field<std::uint64_t>(finished[0], "unanswered"), vorn::routing::settings::free_route_count);

    // With force set, routes that had a fresh verdict come back from the cache instead.
    fill_cache();
    logs.clear();
    rows = run(FreeTestOptions{std::nullopt, true, 0ms});
    ASSERT_EQ(rows.size(), vorn::routing::settings::free_route_count);
    for (const auto& r : rows) EXPECT_TRUE(r.from_cache);
    finished = logs.find(Level::Info, "free model test finished");
    ASSERT_EQ(finished.size(), 1u);
    EXPECT_EQ(field<std::uint64_t>(finished[0], "from_cache"), vorn::routing::settings::free_route_count);
    EXPECT_EQ(field<std::uint64_t>(finished[0], "unanswered"), 0u);
    EXPECT_EQ(upstream->request_count(), 0u);
}

TEST_F(FreeProbeRun, BudgetDropsRequestsInFlight) {
    upstream->push(ScriptedResponse::hang().repeating());
    auto t0 = std::chrono::steady_clock::now();
    auto rows = runtime.block_on(free_models_test(FreeTestTools{runtime, *client, nullptr}, config_dir(),
                                                  FreeTestOptions{"default", false, 300ms}));
    EXPECT_TRUE(rows.empty());
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 20s) << "ended by the budget, not by the 30 s limit";
    EXPECT_EQ(logs.find(Level::Warn, "free route probe skipped by total budget").size(), 1u);
    // The hanging request was dropped, not left open.
    auto until = std::chrono::steady_clock::now() + 5s;
    while (upstream->abandoned() < 1 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
    EXPECT_EQ(upstream->abandoned(), 1u);
}

TEST(FreeProbeBoundedRun, AtMostLimitJobsAtOnce) {
    vorn::core::Runtime runtime{2, 1};
    runtime.start();
    struct Case {
        std::size_t count;
        std::size_t limit;
        std::size_t peak;
    } cases[] = {{11, 4, 4}, {3, 4, 3}, {0, 4, 0}, {5, 1, 1}};
    for (const auto& c : cases) {
        std::atomic<int> running{0};
        std::atomic<int> peak{0};
        std::vector<std::atomic<int>> runs(c.count);
        runtime.block_on(run_bounded(runtime, c.count, c.limit, [&](std::size_t i) -> boost::asio::awaitable<void> {
            int now = running.fetch_add(1) + 1;
            int seen = peak.load();
            while (now > seen && !peak.compare_exchange_weak(seen, now)) {
            }
            runs[i].fetch_add(1);
            co_await vorn::core::sleep_for(30ms);
            running.fetch_sub(1);
            if (i == 2) throw std::runtime_error("a failing job ends like any other");
        }));
        EXPECT_EQ(static_cast<std::size_t>(peak.load()), c.peak) << c.count << "/" << c.limit;
        EXPECT_EQ(running.load(), 0);
        for (auto& r : runs) EXPECT_EQ(r.load(), 1);
    }
    runtime.stop();
    runtime.join();
}

}  // namespace
