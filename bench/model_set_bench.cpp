// Setting the client's model in a whole chat answer (the bench upstream's): the parse, set and
// sorted write against the one call that copies the text sorted with the model put in.

#include <benchmark/benchmark.h>

#include <string>
#include <string_view>

#include "core/json/parse.hpp"
#include "core/json/scan.hpp"
#include "core/json/write.hpp"

namespace json = vorn::core::json;

namespace {

const std::string answer_body =
    R"({"id":"chatcmpl-bench","object":"chat.completion","created":1767225600,"model":"bench-model",)"
    R"("choices":[{"index":0,"message":{"role":"assistant","content":"The quick brown fox jumps over the lazy dog. )"
    R"(The quick brown fox jumps over the lazy dog. The quick brown fox jumps over the lazy dog."},)"
    R"("finish_reason":"stop"}],"usage":{"prompt_tokens":42,"completion_tokens":30,"total_tokens":72}})";

void BM_ModelSetByTree(benchmark::State& state) {
    for (auto _ : state) {
        auto doc = json::parse(answer_body);
        *doc->find("model") = json::Value(std::string_view("client-model"));
        std::string out;
        out.reserve(answer_body.size() + 12);
        json::write_to(out, *doc, json::Style::Sorted);
        benchmark::DoNotOptimize(out);
    }
}
BENCHMARK(BM_ModelSetByTree);

void BM_ModelSetInOneCall(benchmark::State& state) {
    const std::string quoted = json::quoted("client-model");
    for (auto _ : state) {
        std::string out;
        auto made = json::append_sorted_set_member(out, answer_body, "model", quoted);
        benchmark::DoNotOptimize(made);
        benchmark::DoNotOptimize(out);
    }
}
BENCHMARK(BM_ModelSetInOneCall);

}  // namespace
