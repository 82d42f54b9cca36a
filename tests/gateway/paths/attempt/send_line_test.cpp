// The INFO line each way logs before its send: the fields are kept with the plan and logged
// when it is sent, so the line must show the request's and the candidate's values then.

#include <gtest/gtest.h>

#include "core/log/capture.hpp"
#include "gateway/support/messages_support.hpp"
#include "gateway/support/openai_support.hpp"

namespace {

namespace log = vorn::core::log;
using vorn::routing::ProviderProtocol;
using vorn::test::ScriptedResponse;

// "name=value" of every field, in order.
std::string fields_text(const log::Event& e) {
    // The separator depends on whether out is still empty, so the first field gets no leading
    // space. Fields request_id=r and pass=0 give "request_id=r pass=0". Order is kept as logged,
    // so the comparisons in the tests also fail when fields are swapped.
    std::string out;
    for (const auto& f : e.fields) {
        out += out.empty() ? "" : " ";
        out += f.name + "=";
        std::visit(
            [&](const auto& v) {
                using V = std::decay_t<decltype(v)>;
                // The branches are chosen at compile time because std::to_string has no overload
                // for a string. The bool branch has to stand before the last one:
                // std::to_string(false) would give "0", while the expected lines say
                // "stream=false".
                if constexpr (std::is_same_v<V, std::string>) out += v;
                else if constexpr (std::is_same_v<V, bool>) out += v ? "true" : "false";
                else out += std::to_string(v);
            },
            f.value);
    }
    return out;
}

// The request id the gateway gave the request (from the line that opens its log).
std::string request_id_of(const log::CaptureSink& capture, std::string_view opening_line) {
    // A fatal gtest assertion can't be used in a function that returns a value, so the count is
    // only an EXPECT. The check below it then keeps opened[0] from being read when no line was
    // found, and the caller gets an empty id.
    auto opened = capture.find(log::Level::Info, opening_line);
    EXPECT_EQ(opened.size(), 1u) << opening_line;
    if (opened.empty() || !opened[0].field("request_id")) return {};
    return std::get<std::string>(*opened[0].field("request_id"));
}

TEST(SendLine, OpenAiWaysLogTheirPlansFields) {
    struct Case {
        const char* path;
        const char* base_suffix;
        std::string body;
        const char* line;
        std::string fields;  // after the request id; "<base>" and "<origin>" filled in
    };
    // The first way logs the base as configured. The second is configured with a trailing slash,
    // but its line must show the base without it and the target joined by a single slash:
    // ".../coding/v3/" becomes ".../coding/v3" and then ".../coding/v3/responses".
    const Case cases[] = {
        {"/v1/chat/completions", "/v1", R"({"model":"x","messages":[]})", "proxying request",
         "provider=p1 model=up-model base_url=<base> path=v1/chat/completions pass=0"},
        {"/v1/responses", "/volcengine/api/coding/v3/", R"({"model":"x","input":"hi"})",
         "proxying codex responses to upstream Responses API",
         "provider=p1 model=up-model native_base=<origin>/volcengine/api/coding/v3 "
         "target_url=<origin>/volcengine/api/coding/v3/responses path=v1/responses stream=false "
         "mode=native_responses_passthrough"},
    };
    for (const Case& c : cases) {
        vorn::test::OpenAiGateway gw([&](vorn::test::OpenAiGateway& self, vorn::routing::AppConfig& cfg) {
            cfg.providers = {self.provider("p1", "up-model", c.base_suffix)};
        });
        gw.g.upstream.push(ScriptedResponse::json(200, vorn::test::chat_json("up-model", "hello")));
        // The sink must exist before the post, since both the opening line with the request id and
        // the line logged at the send are looked up in it.
        log::CaptureSink capture;
        auto answer = gw.post(c.path, c.body, {{"x-vorn-skip-workspace-rules", "1"}});
        EXPECT_EQ(answer.status, 200) << c.path;
        const std::string id = request_id_of(capture, "inbound openai-compatible request");
        std::string expected = "request_id=" + id + " " + c.fields;
        const std::string origin = gw.g.upstream.origin();
        // The upstream's origin is known only once the gateway runs, so the marks are filled in
        // here. The search starts again after each replacement because "<origin>" stands twice in
        // the responses case.
        for (auto [mark, value] : {std::pair<std::string, std::string>{"<base>", origin + c.base_suffix},
                                   std::pair<std::string, std::string>{"<origin>", origin}})
            for (auto at = expected.find(mark); at != std::string::npos; at = expected.find(mark))
                expected.replace(at, mark.size(), value);
        auto lines = capture.find(log::Level::Info, c.line);
        ASSERT_EQ(lines.size(), 1u) << c.path;
        EXPECT_EQ(fields_text(lines[0]), expected) << c.path;
    }
}

// Both cases use the same provider name, model, path and request, so the mode is the only field
// that may differ: the candidate's protocol alone decides it. The scripted answer has to be in
// that protocol's form for the client to get its 200.
TEST(SendLine, MessagesWaysLogTheirPlansFields) {
    struct Case {
        ProviderProtocol protocol;
        std::string answer;
        std::string fields;  // after the request id
    };
    const Case cases[] = {
        {ProviderProtocol::Anthropic,
         R"({"id":"msg_1","type":"message","role":"assistant","model":"up-claude","content":[{"type":"text","text":"hi"}],"stop_reason":"end_turn","usage":{"input_tokens":3,"output_tokens":2}})",
         "provider=a1 model=up-claude path=v1/messages mode=anthropic_native"},
        {ProviderProtocol::OpenAi, vorn::test::chat_answer_json("hi", "up-claude"),
         "provider=a1 model=up-claude path=v1/messages mode=openai_adapter"},
    };
    for (const Case& c : cases) {
        vorn::test::MessagesGateway m;
        m.use({m.g.upstream_provider("a1", "up-claude", c.protocol)});
        m.g.upstream.push(ScriptedResponse::json(200, c.answer));
        log::CaptureSink capture;
        auto answer = m.post(R"({"model":"claude-sonnet","max_tokens":32,"messages":[{"role":"user","content":"hi"}]})",
                             {{"user-agent", "claude-cli/2.0.1 (external, cli)"}});
        EXPECT_EQ(answer.status, 200) << c.fields;
        auto lines = capture.find(log::Level::Info, "proxying anthropic messages request");
        ASSERT_EQ(lines.size(), 1u) << c.fields;
        // The id is taken from the line itself and checked to be present and not empty before it
        // goes into the expected text. The pointer check is fatal because the next line
        // dereferences it.
        const auto* id = lines[0].field("request_id");
        ASSERT_NE(id, nullptr);
        EXPECT_FALSE(std::get<std::string>(*id).empty());
        EXPECT_EQ(fields_text(lines[0]), "request_id=" + std::get<std::string>(*id) + " " + c.fields);
    }
}

}  // namespace
