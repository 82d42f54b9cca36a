// The trial requests: URLs, bodies and the key headers of each format.

#include <gtest/gtest.h>

#include "core/json/parse.hpp"
#include "core/json/write.hpp"
#include "probe_test_env.hpp"
#include "routing/probe/probe_request.hpp"
#include "routing/settings/free_routes.hpp"

using namespace vorn::routing;
using namespace vorn::routing::probe;
namespace json = vorn::core::json;

namespace {

ProviderConfig provider(std::string base, std::string key, ProviderProtocol protocol = ProviderProtocol::OpenAi) {
    ProviderConfig p;
    p.id = "p1";
    p.name = "n";
    p.provider = "OpenAI Compatible";
    p.base_url = std::move(base);
    p.api_key = std::move(key);
    p.model_name = "m";
    p.protocol = protocol;
    return p;
}

json::Value parsed(const std::string& text) {
    auto v = json::parse(text);
    EXPECT_TRUE(v) << text;
    return v ? *v : json::Value();
}

TEST(ProbeRequest, UrlsJoinWithoutASecondVersion) {
    struct Case {
        const char* base;
        ProviderProtocol protocol;
        const char* url;
    } cases[] = {
        {"https://x.example", ProviderProtocol::OpenAi, "https://x.example/v1/chat/completions"},
        {"https://x.example/", ProviderProtocol::Anthropic, "https://x.example/v1/messages"},
        {"https://x.example/v1/", ProviderProtocol::OpenAi, "https://x.example/v1/chat/completions"},
        {"https://ark.example/api/v3", ProviderProtocol::OpenAi, "https://ark.example/api/v3/chat/completions"},
        {"https://x.example/api/gateway", ProviderProtocol::OpenAi, "https://x.example/api/gateway/v1/chat/completions"},
        {"https://x.example/anthropic", ProviderProtocol::Anthropic, "https://x.example/anthropic/v1/messages"},
    };
    for (const auto& c : cases) {
        auto p = provider(c.base, "k", c.protocol);
        auto r = c.protocol == ProviderProtocol::OpenAi ? openai_probe_request(p, probe_time_limit)
                                                        : anthropic_probe_request(p, probe_time_limit);
        EXPECT_EQ(r.url, c.url) << c.base;
    }
}

TEST(ProbeRequest, OpenAiProbe) {
    auto r = openai_probe_request(provider("https://x.example/v1/", "k"), probe_time_limit);
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.url, "https://x.example/v1/chat/completions");
    EXPECT_EQ(parsed(r.body),
              parsed(R"({"max_tokens":64,"messages":[{"content":"直接回复我在","role":"user"}],"model":"m","stream":false})"));
    EXPECT_EQ(r.body, R"({"max_tokens":64,"messages":[{"content":"直接回复我在","role":"user"}],"model":"m","stream":false})")
        << "built objects are written with sorted keys";
    EXPECT_EQ(r.headers.get("authorization"), "Bearer k");
    EXPECT_EQ(r.headers.get("content-type"), "application/json");
    EXPECT_EQ(r.timeouts.total, probe_time_limit);

    // The key is sent as stored, and only when it is not blank.
    EXPECT_EQ(openai_probe_request(provider("https://x", " k "), probe_time_limit).headers.get("authorization"),
              "Bearer  k ");
    for (const char* blank : {"", "   ", "\t"})
        EXPECT_FALSE(openai_probe_request(provider("https://x", blank), probe_time_limit).headers.contains("authorization"));
}

TEST(ProbeRequest, AnthropicProbe) {
    for (const char* key : {"k", ""}) {
        auto r = anthropic_probe_request(provider("https://x.example", key, ProviderProtocol::Anthropic), probe_time_limit);
        EXPECT_EQ(r.url, "https://x.example/v1/messages");
        EXPECT_EQ(parsed(r.body), parsed(R"({"max_tokens":64,"messages":[{"content":"直接回复我在","role":"user"}],"model":"m"})"));
        EXPECT_EQ(r.headers.get("x-api-key"), key) << "always sent, also when empty";
        EXPECT_EQ(r.headers.get("anthropic-version"), "2023-06-01");
        EXPECT_FALSE(r.headers.contains("authorization"));
    }
}

TEST(ProbeRequest, ToolProbe) {
    auto r = tool_probe_request(provider("https://x.example/api/gateway", ""), tool_probe_time_limit);
    EXPECT_EQ(r.url, "https://x.example/api/gateway/v1/chat/completions");
    EXPECT_EQ(r.body,
              R"({"max_tokens":64,"messages":[{"content":"Call the tool named ping_probe with argument note=\"ok\". Do not answer in plain text.","role":"user"}],)"
              R"("model":"m","stream":false,"tool_choice":"auto","tools":[{"function":{"description":"Connectivity probe tool; call it once.",)"
              R"("name":"ping_probe","parameters":{"properties":{"note":{"type":"string"}},"required":["note"],"type":"object"}},"type":"function"}]})");
    EXPECT_FALSE(r.headers.contains("authorization"));
    EXPECT_EQ(tool_probe_request(provider("https://x", "noauth"), tool_probe_time_limit).headers.get("authorization"),
              "Bearer noauth");
    EXPECT_EQ(r.timeouts.total, tool_probe_time_limit);
}

class ProbePing : public vorn::test::ProbeTest {};

TEST_F(ProbePing, PingUsesTheShortChatPath) {
    auto routes = settings::free_routes();
    struct Case {
        std::size_t route;
        const char* url;
        bool bearer;
    } cases[] = {
        {0, "http://127.0.0.1:9001/api/gateway/chat/completions", false},
        {4, "http://127.0.0.1:9002/api/v1/chat/completions", false},
        {7, "http://127.0.0.1:9003/v1/chat/completions", true},
        {8, "http://127.0.0.1:9004/v1/chat/completions", false},
        {10, "http://127.0.0.1:9005/openai/chat/completions", false},
    };
    for (const auto& c : cases) {
        auto r = ping_request(routes[c.route].base_url, routes[c.route].model, ping_time_limit);
        EXPECT_EQ(r.url, c.url);
        EXPECT_EQ(r.headers.contains("authorization"), c.bearer) << c.route;
        EXPECT_EQ(parsed(r.body).find("max_tokens")->as_u64(), 8u);
        EXPECT_EQ(r.body, R"({"max_tokens":8,"messages":[{"content":"ping","role":"user"}],"model":")" +
                              routes[c.route].model + R"(","stream":false})");
    }
}

}  // namespace
