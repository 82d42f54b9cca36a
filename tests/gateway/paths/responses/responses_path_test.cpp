// The Responses path end to end: native Responses for coding-plan endpoints, the
// chat-completions adapter with its retries and fail-overs, and the notice when nothing answers.

#include <gtest/gtest.h>

#include <algorithm>

#include "core/json/write.hpp"
#include "gateway/accounting/notices.hpp"
#include "gateway/paths/chat/openai_handler.hpp"
#include "gateway/paths/responses/responses_native.hpp"
#include "gateway/support/openai_support.hpp"
#include "routing/stores/request_rule_store.hpp"

namespace gw = vorn::gateway;
namespace json = vorn::core::json;
namespace vlog = vorn::core::log;
using vorn::test::OpenAiGateway;
using vorn::test::ScriptedResponse;
using vorn::test::StreamPiece;
using vorn::test::with_field;

namespace {

const std::string tools_request =
    R"({"model":"x","input":"run it","tools":[{"type":"function","name":"shell_command","parameters":{"type":"object"}}]})";

std::string error_answer(std::string_view message, int code) {
    return R"({"error":{"code":)" + std::to_string(code) + R"(,"message":")" + std::string(message) + R"("}})";
}

// The `type` of every Responses event of a stream, in order.
std::vector<std::string> event_types(std::string_view body) {
    std::vector<std::string> out;
    for (const auto& v : vorn::test::sse_payloads(body))
        if (const auto* t = v.get_string("type")) out.push_back(*t);
    return out;
}

TEST(ResponsesNative, EndpointTests) {
    struct Case {
        std::string_view base;
        bool coding;
    };
    for (auto c : {Case{"https://ark.cn-beijing.volces.com/api/coding/v3/", true},
                   Case{"https://ARK.cn-beijing.VOLCES.com/API/Coding/V3", true},
                   Case{"https://ark.cn-beijing.volces.com/api/v3", true},
                   Case{"https://ark.cn-beijing.volces.com/api/plan", true},
                   Case{"https://ark.cn-beijing.volces.com/api/v3/chat", false},
                   Case{"https://example.com/api/coding/v3", false},
                   Case{"https://volcengine.example.com/api/coding/v3", true},
                   Case{"  https://x.volces.com/coding/v3//  ", true}})
        EXPECT_EQ(gw::is_volcengine_coding_endpoint(c.base), c.coding) << c.base;
    EXPECT_TRUE(gw::is_ark_code_model("ARK-Code-latest"));
    EXPECT_FALSE(gw::is_ark_code_model("doubao-seed"));
    EXPECT_EQ(gw::normalize_native_base(" https://h/api/coding/v3// "), "https://h/api/coding/v3");

    EXPECT_EQ(gw::set_body_model("", "m").value(), R"({"model":"m"})");
    EXPECT_EQ(gw::set_body_model(R"([1,2])", "m").value(), "[1,2]");
    EXPECT_EQ(gw::set_body_model(R"({"z":0.70,"model":"a","b":true})", "m").value(), R"({"b":true,"model":"m","z":0.70})");
    EXPECT_FALSE(gw::set_body_model("not json", "m").has_value());
    // From a body sorted once: the same bytes.
    for (std::string body : {R"({"z":0.70,"model":"a","b":true})", R"({"input":[{"b":1,"a":2}]})", "[1, 2]", "{}"}) {
        gw::WorkingBody working{body, false};
        gw::sort_working_body(working);
        EXPECT_EQ(gw::set_body_model(working, "m\"x").value(), gw::set_body_model(body, "m\"x").value()) << body;
    }
}

TEST(ResponsesPath, QueryReachesTheChatEndpointAndTheAnswerComesBackAsEvents) {
    OpenAiGateway gw;
    gw.add_pool("p1", "pool-key-9");
    gw.g.upstream.push(ScriptedResponse::sse(vorn::test::chat_stream("up-model", "hello")));
    auto a = gw.post("/v1/responses?x=1", R"({"model":"x","input":"hi","stream":true})");
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.headers.get_or("content-type", ""), "text/event-stream; charset=utf-8");
    auto seen = gw.g.upstream.last_request().value();
    EXPECT_EQ(seen.target, "/v1/chat/completions?x=1");
    EXPECT_EQ(seen.headers.get_or("authorization", ""), "Bearer pool-key-9");
    auto body = vorn::test::json_of(seen.body);
    EXPECT_EQ(body.find("model")->as_string(), "up-model");
    EXPECT_EQ(body.find("stream")->as_bool(), true);

    auto types = event_types(a.body);
    ASSERT_FALSE(types.empty()) << a.body;
    EXPECT_EQ(types.front(), "response.created");
    EXPECT_EQ(types.back(), "response.completed");
    EXPECT_NE(a.body.find("hello"), std::string::npos);
    EXPECT_NE(a.body.find(R"("model":"x")"), std::string::npos);
    auto last = gw.g.state->records.last_proxy.read();
    ASSERT_TRUE(last.has_value());
    EXPECT_EQ(last->mode, "chat_completions_adapter");
    EXPECT_EQ(last->path, "chat_completions_adapter");
    // The usage of the converted stream is counted once on the pool key.
    EXPECT_EQ(gw::key_pools_snapshot(gw.g.state).pools.at(0).keys.at(0).usage.request_count, 1u);
}

TEST(ResponsesPath, JsonAnswerIsOneResponsesObject) {
    OpenAiGateway gw;
    gw.g.upstream.push(ScriptedResponse::json(200, vorn::test::chat_json("up-model", "whole")));
    auto a = gw.post("/v1/responses", R"({"model":"x","input":"hi"})");
    EXPECT_EQ(a.headers.get_or("content-type", ""), "application/json");
    auto v = vorn::test::json_of(a.body);
    EXPECT_EQ(v.find("object")->as_string(), "response");
    EXPECT_EQ(v.find("status")->as_string(), "completed");
    EXPECT_EQ(v.find("model")->as_string(), "x");
    EXPECT_NE(a.body.find("whole"), std::string::npos);

    // A JSON answer to a streamed request reaches the client as the event sequence.
    gw.g.upstream.push(ScriptedResponse::json(200, vorn::test::chat_json("up-model", "as events")));
    auto b = gw.post("/v1/responses", R"({"model":"x","input":"hi","stream":true})");
    EXPECT_EQ(b.headers.get_or("content-type", ""), "text/event-stream; charset=utf-8");
    auto types = event_types(b.body);
    ASSERT_FALSE(types.empty()) << b.body;
    EXPECT_EQ(types.front(), "response.created");
    EXPECT_EQ(types.back(), "response.completed");
    EXPECT_NE(b.body.find("as events"), std::string::npos);
}

// A whole answer without usage: the try's own log line with both estimates, and nothing counted.
TEST(ResponsesPath, AJsonAnswerWithoutUsageLogsTheTrysEstimates) {
    vlog::CaptureSink capture;
    OpenAiGateway gw;
    gw.add_pool("p1", "pool-key-9");
    vorn::routing::ClientKey key;
    key.id = "c1";
    key.name = "team";
    key.key = "vorn-client-key-0001";
    key.enabled = true;
    gw.g.state->stores.client_keys.update([&](vorn::routing::ClientKeysFile& f) { f.keys.push_back(key); });
    const std::string no_usage =
        R"({"choices":[{"finish_reason":"stop","index":0,"message":{"content":"whole answer","role":"assistant"}}],"id":"c1","model":"up-model","object":"chat.completion"})";
    gw.g.upstream.push(ScriptedResponse::json(200, no_usage));
    auto a = gw.post("/v1/responses", R"({"model":"x","input":"please say something long enough"})",
                     {{"authorization", "Bearer vorn-client-key-0001"}});
    ASSERT_EQ(a.status, 200);
    EXPECT_NE(a.body.find("whole answer"), std::string::npos);

    auto logged = capture.find(vlog::Level::Info, "usage missing, not counted; estimated values are log-only");
    ASSERT_EQ(logged.size(), 1u);
    const auto& e = logged[0];
    EXPECT_EQ(std::get<std::string>(*e.field("provider")), "p1");
    EXPECT_EQ(std::get<std::string>(*e.field("model")), "up-model");
    EXPECT_GT(std::get<std::uint64_t>(*e.field("estimated_input_tokens")), 0u);
    EXPECT_GT(std::get<std::uint64_t>(*e.field("estimated_output_tokens")), 0u);
    EXPECT_NE(std::get<std::string>(*e.field("request_id")), "-");
    EXPECT_TRUE(capture.find(vlog::Level::Info, "usage missing, not counted; estimated value is log-only").empty());

    // Nothing counted: the pool key, the client key and the traffic statistics hold no tokens.
    EXPECT_EQ(gw::key_pools_snapshot(gw.g.state).pools.at(0).keys.at(0).usage.total_tokens, 0u);
    auto keys = gw.g.state->stores.client_keys.read();
    auto counted = std::find_if(keys.keys.begin(), keys.keys.end(), [](const auto& k) { return k.id == "c1"; });
    ASSERT_NE(counted, keys.keys.end());
    EXPECT_EQ(counted->usage.request_count, 1u) << "the key was the one presented";
    EXPECT_EQ(counted->usage.total_tokens, 0u);
    auto view = gw::traffic_view(gw.g.state);
    EXPECT_EQ(view.total_input_tokens + view.total_output_tokens, 0u);
}

TEST(ResponsesPath, MaxTokensDefaults) {
    struct Case {
        std::string user_agent;
        std::string body;
        bool rule_off;
        std::optional<std::uint64_t> expected;
    };
    const std::vector<Case> cases = {
        {"codex_cli_rs/0.40.0 (Ubuntu 24.04; x86_64) xterm", R"({"input":"a"})", false, 32768},
        {"my-cli/1.0", R"({"input":"a"})", false, 32768},
        {"codex", R"({"input":"a","max_output_tokens":700})", false, 700},
        {"codex_cli_rs/0.40.0", R"({"input":"a"})", true, std::nullopt},
    };
    OpenAiGateway gw;
    for (const auto& c : cases) {
        auto rules = vorn::routing::builtin_request_rules();
        if (c.rule_off)
            for (auto& r : rules)
                if (r.id == vorn::routing::builtin_codex_max_tokens_rule_id) r.enabled = false;
        gw::replace_request_rules(gw.g.state, rules);
        gw.g.upstream.push(ScriptedResponse::json(200, vorn::test::chat_json("up-model", "ok")));
        gw.post("/v1/responses", c.body, {{"user-agent", c.user_agent}});
        auto body = vorn::test::json_of(gw.g.upstream.last_request()->body);
        const json::Value* max = body.find("max_tokens");
        if (c.expected) {
            ASSERT_NE(max, nullptr) << c.user_agent << c.body;
            EXPECT_EQ(max->as_u64(), c.expected) << c.user_agent << c.body;
        } else {
            EXPECT_EQ(max, nullptr) << c.user_agent << c.body;
        }
    }
}

TEST(ResponsesPath, CodingPlanBaseIsServedNatively) {
    OpenAiGateway gw([](OpenAiGateway& self, vorn::routing::AppConfig& cfg) {
        cfg.providers = {self.provider("ark", "ark-model", "/volcengine/api/coding/v3/")};
        cfg.active_provider_id = "ark";
    });
    const std::string native_answer = R"({"id":"resp_1","model":"ark-model","object":"response","status":"completed"})";
    gw.g.upstream.push(ScriptedResponse::json(200, native_answer));
    vlog::CaptureSink capture;
    const std::string request = R"({"input":[{"role":"user","content":"hi"}],"model":"x","temperature":0.70,"tools":[]})";
    // Workspace rules left out, so that the body is the client's.
    auto a = gw.post("/v1/responses?v=2", request, {{"x-vorn-skip-workspace-rules", "1"}});
    auto seen = gw.g.upstream.last_request().value();
    EXPECT_EQ(seen.target, "/volcengine/api/coding/v3/responses?v=2");
    auto sent = vorn::test::json_of(seen.body);
    auto expected = vorn::test::json_of(request);
    expected.set("model", "ark-model");
    EXPECT_EQ(json::write_sorted(sent), json::write_sorted(expected));
    // Relayed as it came.
    EXPECT_EQ(a.body, native_answer);
    EXPECT_EQ(capture.find(vlog::Level::Info, "proxying codex responses to upstream Responses API").size(), 1u);
    EXPECT_EQ(gw.g.state->records.last_proxy.read()->mode, "native_responses_passthrough");

    // A request with tools goes through the adapter even here.
    gw.g.upstream.push(ScriptedResponse::json(200, vorn::test::chat_json("up-model", "adapted")));
    gw.post("/v1/responses", tools_request);
    EXPECT_EQ(gw.g.upstream.last_request()->target, "/volcengine/api/coding/v3/chat/completions");
}

TEST(ResponsesPath, NativeFailures) {
    auto coding = [](OpenAiGateway& self, vorn::routing::AppConfig& cfg) {
        cfg.providers = {self.provider("ark", "ark-model", "/volcengine/api/coding/v3")};
        cfg.active_provider_id = "ark";
    };
    {
        // A server error falls back to the adapter on the same base.
        OpenAiGateway gw(coding);
        gw.g.upstream.push(ScriptedResponse::json(503, R"({"error":"down"})"));
        gw.g.upstream.push(ScriptedResponse::json(200, vorn::test::chat_json("ark-model", "via chat")));
        vlog::CaptureSink capture;
        auto a = gw.post("/v1/responses", R"({"model":"x","input":"hi"})");
        auto reqs = gw.g.upstream.requests();
        ASSERT_EQ(reqs.size(), 2u);
        EXPECT_EQ(reqs[0].path, "/volcengine/api/coding/v3/responses");
        EXPECT_EQ(reqs[1].path, "/volcengine/api/coding/v3/chat/completions");
        EXPECT_NE(a.body.find("via chat"), std::string::npos);
        EXPECT_EQ(capture.find(vlog::Level::Warn, "native responses upstream error, will try chat/completions").size(), 1u);
    }
    {
        // A key failure ends the request with the Auth notice and starts no cooldown.
        OpenAiGateway gw(coding);
        gw.g.upstream.push(ScriptedResponse::json(401, R"({"error":"bad key"})"));
        auto a = gw.post("/v1/responses", R"({"model":"x","input":"hi"})");
        EXPECT_NE(a.body.find(gw::notice_text(gw::NoticeKind::Auth)), std::string::npos);
        EXPECT_EQ(gw.g.upstream.request_count(), 1u);
        EXPECT_TRUE(gw.g.state->upstream.cooldowns.read().empty());
    }
    {
        // A body that is not JSON ends the routine: the unavailable notice, nothing sent.
        OpenAiGateway gw(coding);
        auto a = gw.post("/v1/responses", "not json");
        EXPECT_NE(a.body.find(gw::notice_text(gw::NoticeKind::UpstreamDown)), std::string::npos);
        EXPECT_EQ(gw.g.upstream.request_count(), 0u);
    }
}

TEST(ResponsesPath, ToolsUnsupportedGetsOneCommandModeRetry) {
    OpenAiGateway gw;
    gw.g.upstream.push(ScriptedResponse::json(400, error_answer("function calling is not supported", 400)));
    gw.g.upstream.push(ScriptedResponse::json(200, vorn::test::chat_json("up-model", "ok, running")));
    vlog::CaptureSink capture;
    auto a = gw.post("/v1/responses", tools_request);
    auto reqs = gw.g.upstream.requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_NE(vorn::test::json_of(reqs[0].body).find("tools"), nullptr);
    EXPECT_EQ(vorn::test::json_of(reqs[1].body).find("tools"), nullptr);
    EXPECT_NE(reqs[1].body.find("[[VORN_CMD]]"), std::string::npos);
    EXPECT_EQ(capture.find(vlog::Level::Warn, "上游不支持 function calling，改走命令模式重试").size(), 1u);
    EXPECT_NE(a.body.find("ok, running"), std::string::npos);

    // A second refusal is classified normally: a bad request ends with its notice.
    gw.g.upstream.push(ScriptedResponse::json(400, error_answer("function calling is not supported", 400)));
    gw.g.upstream.push(ScriptedResponse::json(400, error_answer("function calling is not supported", 400)));
    auto b = gw.post("/v1/responses", tools_request);
    EXPECT_EQ(gw.g.upstream.request_count(), 4u);
    EXPECT_NE(b.body.find(gw::notice_text(gw::NoticeKind::BadRequest)), std::string::npos);
}

TEST(ResponsesPath, ErrorPayloadWithSuccessStatusFailsOverBeforeCommitment) {
    auto two = [](OpenAiGateway& self, vorn::routing::AppConfig& cfg) {
        cfg.providers = {self.provider("p1", "m1"), self.provider("p2", "m2")};
        cfg.failover_enabled = true;
    };
    {
        OpenAiGateway gw(two);
        gw.g.upstream.push(ScriptedResponse::json(200, error_answer("overloaded", 503)));
        gw.g.upstream.push(ScriptedResponse::json(200, vorn::test::chat_json("m2", "second")));
        auto a = gw.post("/v1/responses", R"({"model":"x","input":"hi"})");
        ASSERT_EQ(gw.g.upstream.request_count(), 2u);
        EXPECT_EQ(vorn::test::json_of(gw.g.upstream.requests()[1].body).find("model")->as_string(), "m2");
        auto v = vorn::test::json_of(a.body);
        EXPECT_EQ(v.find("status")->as_string(), "completed");
        EXPECT_NE(a.body.find("second"), std::string::npos);
        EXPECT_EQ(gw::key_pools_snapshot(gw.g.state).pools.size(), 0u);
    }
    {
        OpenAiGateway gw(two);
        gw.g.upstream.push(ScriptedResponse::sse({{std::chrono::milliseconds(0),
                                                   "data: " + error_answer("overloaded", 503) + "\n\n"}}));
        gw.g.upstream.push(ScriptedResponse::sse(vorn::test::chat_stream("m2", "streamed second")));
        auto a = gw.post("/v1/responses", R"({"model":"x","input":"hi","stream":true})");
        ASSERT_EQ(gw.g.upstream.request_count(), 2u);
        EXPECT_NE(a.body.find("streamed second"), std::string::npos);
        EXPECT_EQ(a.body.find("overloaded"), std::string::npos);
        EXPECT_EQ(event_types(a.body).back(), "response.completed");
    }
}

TEST(ResponsesPath, ExhaustedPassesGiveTheNotice) {
    OpenAiGateway gw;
    gw.g.upstream.push(ScriptedResponse::json(503, R"({"error":"down"})").repeating());
    vlog::CaptureSink capture;
    auto a = gw.post("/v1/responses", R"({"model":"x","input":"hi","stream":true})");
    EXPECT_EQ(gw.g.upstream.request_count(), 8u);
    EXPECT_NE(a.body.find(gw::notice_text(gw::NoticeKind::UpstreamDown)), std::string::npos);
    EXPECT_EQ(vorn::test::count_of(a.body, "data: [DONE]"), 1u);
    EXPECT_TRUE(a.body.ends_with("data: [DONE]\n\n")) << a.body;
    // Waits after every pass, the eighth included.
    EXPECT_EQ(capture.find(vlog::Level::Info, "上游失败，同一次请求内等待后重试").size(), 8u);
    // Eight times the same failure: one line, and one that sums up the seven repeats.
    EXPECT_EQ(capture.find(vlog::Level::Warn, "codex chat stream upstream error, trying next attempt").size(), 1u);
    auto repeated = capture.find(vlog::Level::Warn, "同一次请求内重复的上游失败");
    ASSERT_EQ(repeated.size(), 1u);
    EXPECT_EQ(std::get<std::uint64_t>(*repeated[0].field("repeats")), 7u);
}

TEST(ResponsesPath, ToolRetriesOnTheAdapter) {
    OpenAiGateway gw([](OpenAiGateway&, vorn::routing::AppConfig& cfg) {
        cfg.providers[0].tool_text_retry_enabled = true;
        cfg.providers[0].tool_text_retry_extra = 0;
    });
    gw.g.upstream.push(ScriptedResponse::json(200, vorn::test::chat_json("up-model", "no call")).repeating());
    vlog::CaptureSink capture;
    auto a = gw.post("/v1/responses", tools_request);
    EXPECT_EQ(gw.g.upstream.request_count(), 2u);
    EXPECT_EQ(capture.find(vlog::Level::Warn, "当前模型未返回工具调用，再要一次").size(), 1u);
    EXPECT_EQ(capture.find(vlog::Level::Warn, "多次未返回工具调用，交回文本").size(), 1u);
    EXPECT_NE(a.body.find("no call"), std::string::npos);
    auto logs = capture.find(vlog::Level::Info, "codex responses routing");
    ASSERT_EQ(logs.size(), 1u);
    EXPECT_EQ(with_field(logs, "try_native_responses", false).size(), 1u);
    EXPECT_EQ(with_field(logs, "request_has_tools", true).size(), 1u);
}

}  // namespace
