// Throughput of the Responses adapter: a large Codex-style request converted to a chat body,
// and a long chat-completions stream converted to Responses events.

#include <benchmark/benchmark.h>

#include <string>

#include "core/time/clock.hpp"
#include "adapters/responses_chat/request.hpp"
#include "adapters/responses_chat/stream.hpp"
#include "core/json/write.hpp"

namespace rc = vorn::adapters::responses_chat;
namespace json = vorn::core::json;

namespace {

// A replayed Codex conversation of about `target` bytes: tools (one namespace), messages,
// function calls with their outputs, reasoning items.
std::string large_request(std::size_t target) {
    std::string tools;
    for (int k = 0; k < 24; ++k) {
        if (k) tools += ',';
        tools += R"({"type":"function","name":"tool_)" + std::to_string(k) +
                 R"(","description":"Does thing number )" + std::to_string(k) +
                 R"( with care.","parameters":{"type":"object","properties":{"path":{"type":"string"},"limit":{"type":"integer"}},"required":["path"]}})";
    }
    tools += R"(,{"type":"namespace","name":"files","tools":[{"type":"function","name":"read","parameters":{}},{"type":"function","name":"write","parameters":{}}]})";
    tools += R"(,{"type":"custom","name":"apply_patch","description":"Apply a patch"})";
    std::string input;
    int turn = 0;
    // The size is checked once per turn, so the input can pass the target by up to one turn, and
    // the tools come on top. The first four items of a turn end in their own comma and the fifth
    // does not; the comma between turns is added at the start of the next.
    while (input.size() < target) {
        if (!input.empty()) input += ',';
        std::string n = std::to_string(turn++);
        input += R"({"type":"message","role":"user","content":[{"type":"input_text","text":"Please look at file )" + n +
                 R"( and tell me what the function does; it is long, so read it all."}]},)";
        input += R"({"type":"reasoning","summary":[{"type":"summary_text","text":"thinking about )" + n + R"("}]},)";
        // The call and its output share the id "c" plus the turn number, c0 in the first turn, so
        // each output belongs to a call before it. The arguments are JSON inside a JSON string,
        // hence the backslashes kept by the raw literal.
        input += R"({"type":"function_call","call_id":"c)" + n +
                 R"(","name":"read","arguments":"{\"path\":\"src/file)" + n + R"(.cpp\",\"limit\":400}"},)";
        input += R"({"type":"function_call_output","call_id":"c)" + n + R"(","output":")" + std::string(600, 'x') + R"("},)";
        input += R"({"type":"message","role":"assistant","content":[{"type":"output_text","text":"The function parses its input and returns a value."}]})";
    }
    return R"({"model":"gpt-5","instructions":"You are a coding agent.","stream":true,"store":false,"tools":[)" + tools +
           R"(],"input":[)" + input + "]}";
}

// A chat-completions stream of about `target` bytes: reasoning, a long text, one tool call,
// usage and [DONE].
std::string long_stream(std::size_t target) {
    std::string s;
    for (int k = 0; k < 200; ++k) s += R"(data: {"choices":[{"delta":{"reasoning_content":"step )" + std::to_string(k) + R"( "}}]})" "\n\n";
    // Holds back 400 bytes for the closing events below, so the finished stream ends up near the
    // target.
    while (s.size() + 400 < target)
        s += R"(data: {"id":"chatcmpl-1","object":"chat.completion.chunk","choices":[{"index":0,"delta":{"content":"word 你好 text "},"finish_reason":null}]})"
             "\n\n";
    // The arguments come in two pieces, {"path": here and "a.txt"} in the next event, which join
    // to {"path":"a.txt"}. The second piece has no id or name, so index 0 is what ties it to this
    // call.
    s += R"(data: {"choices":[{"delta":{"tool_calls":[{"index":0,"id":"call_1","function":{"name":"files__read","arguments":"{\"path\":"}}]}}]})" "\n\n";
    s += R"(data: {"choices":[{"delta":{"tool_calls":[{"index":0,"function":{"arguments":"\"a.txt\"}"}}]},"finish_reason":"tool_calls"}]})" "\n\n";
    // The usage follows the finish reason in an event with no choices, so a converter that stopped
    // at the finish reason would miss it.
    s += R"(data: {"choices":[],"usage":{"prompt_tokens":1000,"completion_tokens":50000}})" "\n\ndata: [DONE]\n\n";
    return s;
}

void BM_ResponsesRequestToChat(benchmark::State& state) {
    // Built before the loop, so the time covers the conversion alone.
    std::string body = large_request(256 * 1024);
    for (auto _ : state) {
        auto out = rc::responses_to_chat(body, "upstream-model", 8192);
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(body.size()));
    state.counters["request_bytes"] = static_cast<double>(body.size());
}
BENCHMARK(BM_ResponsesRequestToChat)->Unit(benchmark::kMillisecond);

void BM_ChatStreamToResponses(benchmark::State& state) {
    std::string upstream = long_stream(10 * 1024 * 1024);
    // Converts a small request just for its context, which declares the tool read in the namespace
    // files that the stream calls as files__read. The context is copied out before the temporary
    // result is destroyed, and the conversion has to succeed for -> to be valid.
    auto ctx = rc::responses_to_chat(
                   R"({"tools":[{"type":"namespace","name":"files","tools":[{"type":"function","name":"read"}]}]})", "m",
                   std::nullopt)
                   ->context;
    const std::size_t chunk = static_cast<std::size_t>(state.range(0));
    const vorn::core::time::ManualClock clock;
    std::size_t produced = 0;
    for (auto _ : state) {
        // A new converter for each pass, because it carries state from one feed to the next and
        // end() closes the stream.
        rc::ChatToResponsesStream stream("gpt-5", ctx, 0, clock);
        // Reset for each pass, so client_bytes reports the output of one stream and not a sum over
        // the iterations.
        produced = 0;
        // Feeds pieces of state.range(0) bytes without regard to event ends. substr shortens the
        // last piece to what is left.
        for (std::size_t pos = 0; pos < upstream.size(); pos += chunk)
            produced += stream.feed(std::string_view(upstream).substr(pos, chunk)).size();
        // end() has to follow the last feed, and what it still returns counts as client output.
        produced += stream.end().size();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(upstream.size()));
    state.counters["upstream_bytes"] = static_cast<double>(upstream.size());
    state.counters["client_bytes"] = static_cast<double>(produced);
}
BENCHMARK(BM_ChatStreamToResponses)->Arg(1460)->Arg(16384)->Unit(benchmark::kMillisecond);

}  // namespace
