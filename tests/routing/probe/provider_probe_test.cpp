// The provider probe against a fake upstream: what it sends, and the report for each kind of
// answer, failure and the Anthropic protocol check.

#include <gtest/gtest.h>

#include "core/json/parse.hpp"
#include "core/record/record.hpp"
#include "probe_net_fixture.hpp"
#include "routing/probe/probe_report_schema.hpp"
#include "routing/probe/provider_probe.hpp"
#include "routing/settings/free_routes.hpp"

using namespace vorn::routing;
using namespace vorn::routing::probe;
using vorn::core::log::Level;
using vorn::test::ScriptedResponse;
using namespace std::chrono_literals;
namespace json = vorn::core::json;
namespace record = vorn::core::record;

namespace {

class ProbeProvider : public vorn::test::ProbeNetTest {
protected:
    ProbeReport probe(ProviderConfig p, ProbeOptions options = {}) {
        if (!options.clock) options.clock = &clock;
        return runtime.block_on(probe_provider(*client, std::move(p), options));
    }
};

TEST_F(ProbeProvider, OpenAiRequestAndReport) {
    upstream->push(ScriptedResponse::json(
        200, R"({"choices":[{"message":{"role":"assistant","content":" 在 "}}],"usage":{"completion_tokens":12}})"));
    advance_per_request({1500});
    ProbeReport r = probe(provider("k"));
    EXPECT_EQ(record::write_json(r),
              R"({"ok":true,"reply":"在","latencyMs":1500,"tokensPerSec":8.0,"completionTokens":12,"estimated":false,"error":null})");

    auto got = upstream->last_request();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->method, "POST");
    EXPECT_EQ(got->path, "/v1/chat/completions");
    EXPECT_EQ(got->headers.get("authorization"), "Bearer k");
    EXPECT_EQ(*json::parse(got->body),
              *json::parse(R"({"max_tokens":64,"messages":[{"content":"直接回复我在","role":"user"}],"model":"m","stream":false})"));

    upstream->push(ScriptedResponse::json(200, R"({"choices":[{"message":{"content":"在"}}]})"));
    probe(provider("  "));
    EXPECT_FALSE(upstream->last_request()->headers.contains("authorization")) << "a blank key sends no header";
}

TEST_F(ProbeProvider, FailedStatusesAreExplainedAndLogged) {
    struct Case {
        int status;
        std::string body;
        std::string error;
    } cases[] = {
        {401, R"({"error":"bad key"})", "鉴权失败 (401)：API Key 无效或未授权"},
        {404, R"({"error":"The model `m` does not exist"})", "模型不存在 (404)：请检查模型名称是否与上游一致"},
        {404, "Not Found", "接口不存在 (404)：请检查 Base URL 与协议类型（OpenAI 需 /v1，Anthropic 通常不带 /v1）"},
        {429, "", "请求过于频繁 (429)：已被上游限流，请稍后重试"},
        {502, "<html>bad gateway</html>", "上游服务异常 (HTTP 502)：请稍后重试或切换备用模型"},
    };
    for (const auto& c : cases) {
        logs.clear();
        upstream->push(ScriptedResponse::text(c.status, c.body));
        advance_per_request({40});
        ProbeReport r = probe(provider("sk-secret-key-123"));
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.error, c.error);
        EXPECT_EQ(r.latency_ms, 40u);
        auto events = logs.find(Level::Warn, "probe_openai failed");
        ASSERT_EQ(events.size(), 1u) << c.status;
        EXPECT_EQ(events[0].target, "vorn_lib::probe");
        EXPECT_EQ(std::get<std::string>(*events[0].field("provider")), "测试渠道");
        EXPECT_EQ(std::get<std::int64_t>(*events[0].field("status")), c.status);
        EXPECT_EQ(std::get<std::string>(*events[0].field("body")), c.body);
    }

    // A 200 that is an HTML page is judged as an answer, without a warning.
    logs.clear();
    upstream->push(ScriptedResponse::text(200, "<html>hello</html>"));
    ProbeReport html = probe(provider());
    ASSERT_TRUE(html.error);
    EXPECT_TRUE(html.error->starts_with("响应不是合法 JSON：")) << *html.error;
    EXPECT_TRUE(logs.find(Level::Warn, "probe_openai failed").empty());

    // A key echoed by the upstream reaches the log only masked.
    upstream->push(ScriptedResponse::text(401, "Incorrect API key provided: sk-secret-key-123."));
    probe(provider("sk-secret-key-123"));
    auto events = logs.find(Level::Warn, "probe_openai failed");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(std::get<std::string>(*events[0].field("body")), "Incorrect API key provided: sk-s****-123.");
}

TEST_F(ProbeProvider, AnthropicRequestAndTheProtocolCheck) {
    upstream->push(ScriptedResponse::json(200, R"({"content":[{"type":"text","text":"在"}],"usage":{"output_tokens":3}})"));
    ProbeReport ok = probe(provider("", ProviderProtocol::Anthropic));
    EXPECT_TRUE(ok.ok);
    EXPECT_EQ(ok.completion_tokens, 3u);
    auto got = upstream->last_request();
    EXPECT_EQ(got->path, "/v1/messages");
    EXPECT_EQ(got->headers.get("x-api-key"), "") << "sent even when empty";
    EXPECT_EQ(got->headers.get("anthropic-version"), "2023-06-01");
    EXPECT_FALSE(got->headers.contains("authorization"));
    EXPECT_FALSE(json::parse(got->body)->find("stream"));

    // 404 on messages while chat completions answer: the protocol advice, the latency of the
    // Anthropic request alone, one warning.
    logs.clear();
    upstream->push(ScriptedResponse::text(404, "not found").for_path("/v1/messages"));
    upstream->push(ScriptedResponse::json(200, R"({"choices":[{"message":{"content":"在"}}]})").for_path("/v1/chat/completions"));
    advance_per_request({100, 700});
    ProbeReport advice = probe(provider("k", ProviderProtocol::Anthropic));
    EXPECT_FALSE(advice.ok);
    EXPECT_EQ(advice.error, anthropic_404_advice);
    EXPECT_EQ(advice.latency_ms, 100u);
    EXPECT_FALSE(advice.reply);
    EXPECT_EQ(logs.find(Level::Warn, "probe_anthropic failed").size(), 1u);
    EXPECT_TRUE(logs.find(Level::Warn, "probe_openai failed").empty());
    EXPECT_EQ(upstream->request_count(), 3u);

    // When chat completions fail too, the ordinary 404 message; the check logs its own warning.
    logs.clear();
    upstream->push(ScriptedResponse::text(404, "not found").for_path("/v1/messages"));
    upstream->push(ScriptedResponse::text(404, "not found").for_path("/v1/chat/completions"));
    ProbeReport plain = probe(provider("k", ProviderProtocol::Anthropic));
    EXPECT_EQ(plain.error, "接口不存在 (404)：请检查 Base URL 与协议类型（OpenAI 需 /v1，Anthropic 通常不带 /v1）");
    EXPECT_EQ(logs.find(Level::Warn, "probe_anthropic failed").size(), 1u);
    EXPECT_EQ(logs.find(Level::Warn, "probe_openai failed").size(), 1u);

    // Another status is not checked against chat completions.
    upstream->push(ScriptedResponse::text(403, "no"));
    std::size_t before = upstream->request_count();
    EXPECT_EQ(probe(provider("k", ProviderProtocol::Anthropic)).error, "访问被拒绝 (403)：API Key 无权限或账号受限");
    EXPECT_EQ(upstream->request_count(), before + 1);
}

TEST_F(ProbeProvider, TransportFailures) {
    upstream->push(ScriptedResponse::hang());
    ProbeReport slow = probe(provider(), ProbeOptions{200ms, nullptr, std::nullopt});
    EXPECT_FALSE(slow.ok);
    EXPECT_EQ(slow.error, "连接超时：请检查网络、代理或 Base URL 是否可达");
    EXPECT_TRUE(logs.find(Level::Warn, "probe_openai failed").empty()) << "no event for a transport failure";

    ProviderConfig gone = provider();
    upstream->stop();
    ProbeReport refused = probe(gone);
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.error, "无法连接上游服务器：请检查网络、防火墙、代理与 Base URL");
}

TEST_F(ProbeProvider, FreeChannelIsProbedAtTheRouteOfItsModel) {
    ProviderConfig channel = settings::builtin_free_channel();
    channel.model_name = "OpenAI";
    channel.base_url = "https://stale.invalid";
    upstream->push(ScriptedResponse::json(200, R"({"choices":[{"message":{"content":"在"}}]})"));
    EXPECT_TRUE(probe(channel).ok);
    auto got = upstream->last_request();
    EXPECT_EQ(got->path, "/openai/v1/chat/completions");
    EXPECT_EQ(json::parse(got->body)->find("model")->as_string(), "openai");
}

}  // namespace
