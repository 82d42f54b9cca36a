// Rows of a free-route test: the merge of job outputs with the cache, the choice of the best
// route and the rows' page form.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "core/record/record.hpp"
#include "core/time/clock.hpp"
#include "probe_test_env.hpp"
#include "routing/probe/free_route_catalogue.hpp"
#include "routing/probe/free_route_merge.hpp"
#include "routing/probe/free_route_pages.hpp"
#include "routing/records/free_route.hpp"
#include "routing/settings/free_routes.hpp"

using namespace vorn::routing;
using namespace vorn::routing::probe;
namespace record = vorn::core::record;
using vorn::core::time::ManualClock;

namespace {

FreeRouteRow row(std::string model, bool ok, std::optional<double> speed = {}, std::optional<std::uint64_t> latency = {}) {
    FreeRouteRow r;
    r.model = std::move(model);
    r.ok = ok;
    r.tokens_per_sec = speed;
    r.latency_ms = latency;
    r.category = ok ? FreeProbeCategory::Ok : FreeProbeCategory::Reject;
    return r;
}

class FreeProbeResults : public vorn::test::ProbeTest {};

TEST_F(FreeProbeResults, MergeFallsBackToFreshVerdicts) {
    ManualClock clock;
    auto targets = free_route_targets();
    FreeProbeCache cache;
    probe_cache_insert(cache, "openai", route_fingerprint(targets[10].base_url, "openai"), row("openai", true, 3.0, 40),
                       clock);
    probe_cache_insert(cache, "default", "old-origin|default", row("default", true), clock);

    std::vector<FreeRouteJobOutput> outputs{
        {"auto/free", row("auto/free", false)},
        {"openai", std::nullopt},          // cut off, fresh verdict
        {"default", std::nullopt},         // cut off, verdict of another fingerprint
        {"not-in-catalogue", std::nullopt},
        {"kilo-auto/free", row("kilo-auto/free", true, 5.0, 10)},
    };
    auto merged = merge_probe_outputs(outputs, cache, clock);
    ASSERT_EQ(merged.rows.size(), 3u);
    EXPECT_EQ(merged.rows[0], outputs[0].row);
    EXPECT_EQ(merged.rows[1].model, "openai");
    EXPECT_TRUE(merged.rows[1].from_cache);
    EXPECT_EQ(merged.rows[1].tokens_per_sec, 3.0);
    EXPECT_EQ(merged.rows[2], outputs[4].row);
    EXPECT_EQ(merged.from_cache, 1u);
    EXPECT_EQ(merged.unanswered, 2u);

    clock.advance(std::chrono::hours(6));
    auto later = merge_free_results(outputs, cache, clock);
    EXPECT_EQ(later.from_cache, 0u);
    EXPECT_EQ(later.unanswered, 3u);
}

TEST(FreeRouteChoice, FastestThenLowerLatency) {
    constexpr double tiny = std::numeric_limits<double>::epsilon();
    struct Case {
        const char* what;
        std::vector<FreeRouteRow> rows;
        const char* best;  // nullptr: none
    } cases[] = {
        {"equal speed, lower latency wins", {row("a", true, 10.0, 900), row("b", true, 10.0, 700)}, "b"},
        {"faster wins", {row("a", true, 10.0, 900), row("b", true, 10.0, 700), row("c", true, 12.0, 5000)}, "c"},
        {"not ok is never chosen", {row("a", true, 1.0, 900), row("b", false, 99.0, 1)}, "a"},
        {"a latency beats none", {row("a", true, 10.0), row("b", true, 10.0, 800)}, "b"},
        {"none does not beat a latency", {row("a", true, 10.0, 800), row("b", true, 10.0)}, "a"},
        {"equal latency keeps the earlier", {row("a", true, 10.0, 800), row("b", true, 10.0, 800)}, "a"},
        {"absent speed counts as 0", {row("a", true, std::nullopt, 900), row("b", true, 0.0, 100)}, "b"},
        {"within 2^-52 counts as equal", {row("a", true, 1.0, 900), row("b", true, 1.0 + tiny, 1000)}, "a"},
        {"no ok row", {row("a", false, 5.0, 1)}, nullptr},
        {"empty", {}, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const FreeRouteRow* best = best_free_route(c.rows);
        if (!c.best) {
            EXPECT_EQ(best, nullptr);
            continue;
        }
        ASSERT_NE(best, nullptr);
        EXPECT_EQ(best->model, c.best);
    }
}

TEST_F(FreeProbeResults, ChannelMovesToTheBestRoute) {
    // The settings side applies the same choice to the channel.
    std::vector<FreeRouteRow> rows{row("kilo-auto/free", true, 10.0, 900), row("openai", true, 10.0, 700),
                                   row("default", false, 50.0, 1)};
    ProviderConfig channel = settings::builtin_free_channel();
    ASSERT_EQ(best_free_route(rows)->model, "openai");
    EXPECT_TRUE(settings::select_best_free_route(channel, rows));
    EXPECT_EQ(channel.model_name, "openai");
    EXPECT_EQ(channel.base_url, "http://127.0.0.1:9005/openai");
    rows[1].model = "OPENAI";
    EXPECT_FALSE(settings::select_best_free_route(channel, rows)) << "already on it, in another letter case";
}

TEST(FreeRoutePages, RowPageForm) {
    FreeRouteRow live = row("kilo-auto/free", true, 8.0, 1500);
    EXPECT_EQ(record::write_json(free_route_row_view(live)),
              R"({"name":"kilo-auto/free","available":true,"latencyMs":1500,"tokensPerSec":8.0,"chatOnly":false,"source":"live","category":"ok"})");

    FreeRouteRow cached;
    cached.model = "openai";
    cached.from_cache = true;
    cached.chat_only = true;
    cached.tokens_per_sec = std::nan("");
    EXPECT_EQ(record::write_json(free_route_row_views({cached})),
              R"([{"name":"openai","available":false,"latencyMs":null,"tokensPerSec":null,"chatOnly":true,"source":"cache"}])");
}

}  // namespace
