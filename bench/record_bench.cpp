// Reading and writing a key-pool document of about 1 MB through the record codec.

#include <benchmark/benchmark.h>

#include <string>

#include "core/record/record.hpp"
#include "routing/records/key_pool_schema.hpp"

namespace {

using namespace vorn;

// Adds whole pools until the Pretty text of the file reaches target_bytes, so the last pool may
// carry it past the target. The whole file is written again before each pool to measure it, a cost
// paid once because document() keeps the result.
routing::ApiKeyPoolsFile make_pools(std::size_t target_bytes) {
    routing::ApiKeyPoolsFile f;
    std::size_t n = 0;
    while (core::record::write_json(f, core::json::Style::Pretty).size() < target_bytes) {
        routing::ApiKeyPool p;
        p.id = "pool-" + std::to_string(n);
        p.name = "Pool " + std::to_string(n);
        p.provider_id = "provider-" + std::to_string(n % 7);
        p.selection = n % 2 ? routing::KeySelection::LeastUsed : routing::KeySelection::RoundRobin;
        for (int k = 0; k < 64; ++k) {
            routing::ApiKeyEntry e;
            // The number grows by 64 per pool, so ids do not repeat between pools and keep twelve
            // digits: n = 2, k = 3 gives 100000000131.
            e.id = "4f1c2a8e-0000-4000-8000-" + std::to_string(100000000000 + n * 64 + k);
            e.key = "sk-live-" + std::string(40, static_cast<char>('a' + k % 26));
            e.enabled = k % 5 != 0;
            // Every third key, starting at k = 0, gets the non-ASCII text and the others nullopt,
            // so the codec meets both forms: n = 1, k = 3 gives 1003, 123456792 and the text.
            e.usage = {n * 1000 + k, n * 123456789 + k, k % 3 ? std::nullopt : std::optional<std::string>("429 限流")};
            if (k % 4 == 0) e.quota = routing::KeyQuota{1000, std::nullopt};
            p.keys.push_back(std::move(e));
        }
        f.pools.push_back(std::move(p));
        ++n;
    }
    return f;
}

// Built on the first call and shared by both benchmarks, which call it before their timed loops so
// that building is not measured.
const std::string& document() {
    static const std::string text = core::record::write_json(make_pools(1 << 20), core::json::Style::Pretty);
    return text;
}

void BM_ReadKeyPoolDocument(benchmark::State& state) {
    const std::string& text = document();
    for (auto _ : state) {
        auto f = core::record::read_json<routing::ApiKeyPoolsFile>(text);
        if (!f) state.SkipWithError("read failed");
        benchmark::DoNotOptimize(f);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ReadKeyPoolDocument);

void BM_WriteKeyPoolDocument(benchmark::State& state) {
    const auto f = core::record::read_json<routing::ApiKeyPoolsFile>(document()).value();
    std::size_t bytes = 0;
    for (auto _ : state) {
        std::string out = core::record::write_json(f, core::json::Style::Pretty);
        // Every pass writes the same f, so the size from the last pass holds for all of them in
        // the byte rate below.
        bytes = out.size();
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_WriteKeyPoolDocument);

}  // namespace
