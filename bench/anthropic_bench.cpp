// Conversion costs of the Anthropic messages adapter: a long tool conversation converted to a
// chat request, a whole answer converted back, and a streamed answer turned into events.

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "adapters/anthropic_chat/answer.hpp"
#include "adapters/anthropic_chat/request.hpp"
#include "adapters/anthropic_chat/stream.hpp"

namespace ac = vorn::adapters::anthropic_chat;

namespace {

// Builds one JSON request with 1 + 2 * turns messages: the opening user message, then for each
// turn an assistant message with a tool call and a user message with its result.
std::string conversation(int turns) {
    // The messages array is left open here and closed after the loop, so each message added later
    // begins with a comma.
    std::string body = R"({"model":"claude-x","max_tokens":8192,"stream":true,"system":[{"type":"text","text":"You are a coding agent."}],)"
                       R"("tools":[{"name":"read","description":"Read a file","input_schema":{"type":"object","properties":{"path":{"type":"string"}}}},)"
                       R"({"name":"bash","description":"Run a command","input_schema":{"type":"object","properties":{"command":{"type":"string"}}}}],)"
                       R"("tool_choice":{"type":"auto"},"messages":[{"role":"user","content":"fix the failing test"})";
    for (int i = 0; i < turns; ++i) {
        // The same id goes into the tool_use and the tool_result of a turn, which pairs them; the
        // counter keeps ids distinct between turns.
        const std::string id = "toolu_" + std::to_string(i);
        body += R"(,{"role":"assistant","content":[{"type":"thinking","thinking":"look at the file","signature":"s"},)"
                R"({"type":"text","text":"Reading the file."},{"type":"tool_use","id":")" + id +
                R"(","name":"read","input":{"path":"src/main.cpp"}}]})";
        body += R"(,{"role":"user","content":[{"type":"tool_result","tool_use_id":")" + id + R"(","content":")" +
                std::string(2000, 'x') + R"("},{"type":"text","text":"go on"}]})";
    }
    body += "]}";
    return body;
}

void BM_RequestConversion(benchmark::State& state) {
    // Built once outside the timed loop, so that only the conversion is measured.
    const auto body = conversation(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        auto r = ac::anthropic_request_to_chat(body, "upstream-model", 4096);
        // Keeps the compiler from discarding a result that nothing else reads.
        benchmark::DoNotOptimize(r);
    }
    // Throughput is counted in bytes of input, not of the converted output.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}
// 4 turns give 9 messages; 64 turns give 129 messages, with 128,000 bytes of tool result text
// among them.
BENCHMARK(BM_RequestConversion)->Arg(4)->Arg(64);

void BM_WholeAnswer(benchmark::State& state) {
    // The tool arguments are JSON inside a JSON string, so the answer holds escaped quotes besides
    // 4000 plain characters.
    const std::string body =
        R"({"id":"chatcmpl-1","model":"up","choices":[{"message":{"role":"assistant","content":")" + std::string(4000, 'a') +
        R"(","tool_calls":[{"id":"c1","type":"function","function":{"name":"read","arguments":"{\"path\":\"a.cpp\"}"}}]},"finish_reason":"tool_calls"}],"usage":{"prompt_tokens":900,"completion_tokens":120}})";
    for (auto _ : state) {
        auto r = ac::anthropic_answer_response(body, "claude-x");
        benchmark::DoNotOptimize(r);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_WholeAnswer);

// Feeds 224 chunks per iteration: 200 of text, 1 that opens a tool call, 20 with argument pieces,
// then the finish reason, the usage and the end mark.
void BM_StreamChunks(benchmark::State& state) {
    std::vector<std::string> chunks;
    for (int i = 0; i < 200; ++i) {
        chunks.push_back(R"({"id":"c","object":"chat.completion.chunk","choices":[{"index":0,"delta":{"content":"token )" +
                         std::to_string(i) + R"( "}}]})");
    }
    // Only this chunk names the call and gives its id; the later pieces refer to it by index 0
    // alone.
    chunks.push_back(R"({"choices":[{"index":0,"delta":{"tool_calls":[{"index":0,"id":"call_1","function":{"name":"read","arguments":""}}]}}]})");
    for (int i = 0; i < 20; ++i) {
        chunks.push_back(R"({"choices":[{"index":0,"delta":{"tool_calls":[{"index":0,"function":{"arguments":"{\"p\":1}"}}]}}]})");
    }
    chunks.push_back(R"({"choices":[{"index":0,"delta":{},"finish_reason":"tool_calls"}]})");
    chunks.push_back(R"({"choices":[],"usage":{"prompt_tokens":900,"completion_tokens":221}})");
    chunks.push_back("[DONE]");
    for (auto _ : state) {
        // The converter and the event list are made anew for each pass, so every iteration starts
        // at the beginning of an answer; their set-up is part of the measured time.
        ac::ChatToAnthropicStream stream("claude-x", "msg_bench");
        ac::Events events;
        events.reserve(256);
        for (const auto& c : chunks) stream.feed(c, events);
        stream.finish(events);
        benchmark::DoNotOptimize(events);
    }
    // The rate is in chunks per second, with the end mark counted as a chunk.
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * chunks.size()));
}
BENCHMARK(BM_StreamChunks);

}  // namespace
