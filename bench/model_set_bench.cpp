// Setting the client's model in a whole chat answer (the bench upstream's): the parse, set and
// sorted write against the one call that copies the text sorted with the model put in. And the
// chat request body's edit (the candidate's model set, `max_tokens` filled where no limit holds
// a value): the parse against the one call, for a body as the client sent it and for one already
// in the sorted form.

#include <benchmark/benchmark.h>

#include <cstdint>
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

const std::string request_body =
    R"({"model":"bench","messages":[{"role":"user","content":"Say something"}],"max_tokens":64})";
constexpr std::string_view limits[] = {"max_tokens", "max_completion_tokens"};

void BM_RequestBodyByTree(benchmark::State& state) {
    for (auto _ : state) {
        auto doc = json::parse(request_body);
        doc->set("model", json::Value(std::string_view("client-model")));
        const json::Value* max = doc->find("max_tokens");
        if (max ? max->is_null() : true) doc->set("max_tokens", json::Value(std::uint64_t{4096}));
        std::string out = json::write_sorted_sized(*doc, request_body.size());
        benchmark::DoNotOptimize(out);
    }
}
BENCHMARK(BM_RequestBodyByTree);

void request_edit(benchmark::State& state, const std::string& body, bool sorted_form) {
    for (auto _ : state) {
        const std::string quoted = json::quoted("client-model");
        const std::string limit = std::to_string(4096);
        const std::pair<std::string_view, std::string_view> set[] = {{"model", quoted}};
        std::string out;
        auto made = json::append_sorted_edit(out, body, {set, json::DefaultMember{"max_tokens", limit, limits}, sorted_form});
        benchmark::DoNotOptimize(made);
        benchmark::DoNotOptimize(out);
    }
}

void BM_RequestBodyInOneCall(benchmark::State& state) { request_edit(state, request_body, false); }
BENCHMARK(BM_RequestBodyInOneCall);

void BM_RequestBodyInOneCallSortedForm(benchmark::State& state) {
    request_edit(state, json::write_sorted(*json::parse(request_body)), true);
}
BENCHMARK(BM_RequestBodyInOneCallSortedForm);

}  // namespace
