// The gateway's conversion target: a 256 KB Anthropic request (a coding-agent conversation
// with tools, tool calls, tool results holding source text with escapes, and Unicode text)
// converted to a chat-completions request, reported in bytes per second (goal: 300 MB/s).

#include <benchmark/benchmark.h>

#include <string>

#include "adapters/anthropic_chat/request.hpp"

namespace ac = vorn::adapters::anthropic_chat;

namespace {

// Source text as a JSON string body: lines, quotes, tabs and a few non-ASCII characters.
std::string source_text(int lines) {
    std::string s;
    for (int i = 0; i < lines; ++i) {
        s += "    if (value_" + std::to_string(i) + R"( != \"résumé\") {\n\t\treturn fail(\"größe \" + name);\n    }\n)";
    }
    return s;
}

std::string request_of_size(std::size_t target) {
    std::string body =
        R"({"model":"claude-sonnet","max_tokens":8192,"stream":true,)"
        R"("system":[{"type":"text","text":"You are a coding agent. Read files before you change them."}],)"
        R"("tools":[{"name":"read_file","description":"Read a file","input_schema":{"type":"object","properties":{"path":{"type":"string"}},"required":["path"]}},)"
        R"({"name":"bash","description":"Run a command","input_schema":{"type":"object","properties":{"command":{"type":"string"},"timeout":{"type":"integer"}}}}],)"
        R"("messages":[{"role":"user","content":"The build fails in src/core; please fix it."})";
    const std::string code = source_text(24);
    for (int i = 0; body.size() < target; ++i) {
        const std::string id = "toolu_" + std::to_string(i);
        body += R"(,{"role":"assistant","content":[{"type":"text","text":"Reading the file next."},)"
                R"({"type":"tool_use","id":")" + id + R"(","name":"read_file","input":{"path":"src/core/file_)" +
                std::to_string(i) + R"(.cpp"}}]})";
        body += R"(,{"role":"user","content":[{"type":"tool_result","tool_use_id":")" + id + R"(","content":[{"type":"text","text":")" +
                code + R"("}]}]})";
    }
    body += "]}";
    return body;
}

void BM_AnthropicRequest256K(benchmark::State& state) {
    const std::string body = request_of_size(256 * 1024);
    for (auto _ : state) {
        auto r = ac::anthropic_request_to_chat(body, "upstream-model", 32768);
        if (!r) state.SkipWithError("conversion failed");
        benchmark::DoNotOptimize(r);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
    state.counters["request_bytes"] = static_cast<double>(body.size());
}
BENCHMARK(BM_AnthropicRequest256K);

}  // namespace
