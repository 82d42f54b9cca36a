// Relaying a 10 MB chat-completions event stream through the model-rewrite relay (usage read,
// `model` rewritten in every event), through the pass-through usage observer, and peeking it
// for a tool call that comes only in its last event. Reports bytes per second.

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "core/runtime.hpp"
#include "gateway/accounting/body.hpp"
#include "gateway/accounting/relay.hpp"
#include "gateway/accounting/tool_check.hpp"
#include "gateway/accounting/usage_account.hpp"

namespace {

using namespace vorn;
namespace asio = boost::asio;

// About 10 MB of content-delta events, cut into 4 KiB network-sized chunks; the last event
// carries a tool call, the one before it the usage.
const std::vector<std::string>& stream_chunks() {
    // Built once and kept for the whole run, so the benchmarks read the same chunks and only the
    // first call pays for making them.
    static const std::vector<std::string> chunks = [] {
        std::string text;
        const std::string event =
            "data: {\"id\":\"chatcmpl-1\",\"object\":\"chat.completion.chunk\",\"created\":1700000000,"
            "\"model\":\"upstream-model\",\"choices\":[{\"index\":0,\"delta\":{\"content\":\"Some text of the "
            "answer, 你好, more text\"},\"finish_reason\":null}]}\n\n";
        while (text.size() < 10u * 1000u * 1000u) text += event;
        text +=
            "data: {\"choices\":[],\"model\":\"upstream-model\",\"usage\":{\"prompt_tokens\":100,"
            "\"completion_tokens\":200000}}\n\n";
        text +=
            "data: {\"choices\":[{\"index\":0,\"delta\":{\"tool_calls\":[{\"index\":0,\"id\":\"c\"}]}}],"
            "\"model\":\"upstream-model\"}\n\ndata: [DONE]\n\n";
        std::vector<std::string> out;
        // Cuts go by byte count alone, so an event or a multi-byte character can lie across two
        // chunks and the code under test has to join them. The last chunk may be shorter than
        // 4096.
        for (std::size_t i = 0; i < text.size(); i += 4096) out.push_back(text.substr(i, 4096));
        return out;
    }();
    return chunks;
}

// Counts the bytes going in, so the reported rate does not depend on how the rewritten model name
// changes the output's length.
std::size_t total_bytes() {
    std::size_t n = 0;
    for (const auto& c : stream_chunks()) n += c.size();
    return n;
}

// One runtime serves the three benchmarks. Each calls start() before block_on, so start() is
// called repeatedly on the same object and has to allow that.
core::Runtime& runtime() {
    static core::Runtime rt(1);
    return rt;
}

// Pulls until an item has no value or holds an empty optional. Either ends the loop, and the count
// covers the chunks received up to then.
asio::awaitable<std::size_t> drain(gateway::BodyStream& body) {
    std::size_t n = 0;
    for (;;) {
        auto item = co_await body.next();
        if (!item || !*item) co_return n;
        n += (*item)->size();
    }
}

void BM_ModelRewriteRelay(benchmark::State& state) {
    auto& rt = runtime();
    rt.start();
    for (auto _ : state) {
        // The account and the body are made anew for each pass, because draining uses the body up.
        // Making them is part of the measured time.
        auto account = gateway::make_usage_account({});
        auto relay = gateway::model_rewrite_relay(gateway::chunks_body(stream_chunks()), account, "client-model");
        benchmark::DoNotOptimize(rt.block_on(drain(*relay)));
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * total_bytes()));
}
// Goes by wall time, since CPU time is by default taken from the benchmark's own thread and would
// leave out work done on the runtime's threads.
BENCHMARK(BM_ModelRewriteRelay)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_UsageObserver(benchmark::State& state) {
    auto& rt = runtime();
    rt.start();
    for (auto _ : state) {
        auto account = gateway::make_usage_account({});
        auto body = gateway::usage_observer_body(gateway::chunks_body(stream_chunks()), account);
        benchmark::DoNotOptimize(rt.block_on(drain(*body)));
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * total_bytes()));
}
BENCHMARK(BM_UsageObserver)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PeekForToolCall(benchmark::State& state) {
    auto& rt = runtime();
    rt.start();
    for (auto _ : state) {
        auto peeked = rt.block_on(gateway::peek_stream_for_tool_call(gateway::chunks_body(stream_chunks())));
        // The tool call sits in the last event before [DONE], so finding it means going through
        // nearly the whole stream. That is what makes total_bytes() a fair measure of the work
        // below.
        if (!peeked || !peeked->tool_call_seen) state.SkipWithError("no tool call seen");
        benchmark::DoNotOptimize(peeked);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * total_bytes()));
}
BENCHMARK(BM_PeekForToolCall)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
