// The gateway as the command runtime starts it (the way `serve`, the desktop program and the
// web interface start it): its proxy paths answer a chat, a messages and a Responses request,
// usage persistence runs beside it, and a stop closes it.

#include <gtest/gtest.h>

#include "commands/runtime.hpp"
#include "core/http/client.hpp"
#include "core/json/parse.hpp"
#include "gateway/server/state.hpp"
#include "runtime_fixture.hpp"
#include "support/fake_upstream.hpp"

namespace cmd = vorn::commands;
namespace json = vorn::core::json;
namespace http = vorn::core::http;
using vorn::routing::AppConfig;
using vorn::test::FakeUpstream;
using vorn::test::RuntimeFixture;
using vorn::test::ScriptedResponse;

namespace {

std::string chat_answer(std::string_view text) {
    return R"({"choices":[{"finish_reason":"stop","index":0,"message":{"content":")" + std::string(text) +
           R"(","role":"assistant"}}],"id":"c1","model":"up-model","object":"chat.completion",)"
           R"("usage":{"completion_tokens":3,"prompt_tokens":5}})";
}

struct Answer {
    int status = 0;
    std::string content_type;
    json::Value body;
};

Answer post(RuntimeFixture& f, http::Client& client, const std::string& base, std::string_view target,
            std::string body) {
    http::ClientRequest req;
    req.method = "POST";
    req.url = base + std::string(target);
    req.headers.add("content-type", "application/json");
    req.body = std::move(body);
    req.timeouts.total = std::chrono::milliseconds(20000);
    auto r = f.runtime.block_on(client.fetch(std::move(req)));
    if (!r) return {};
    auto parsed = json::parse(r->body);
    return Answer{r->status(), std::string(r->head.headers.get_or("content-type", "")),
                  parsed ? std::move(*parsed) : json::Value()};
}

TEST(RuntimeGateway, StartsWithItsProxyPaths) {
    FakeUpstream upstream;
    RuntimeFixture f([&](AppConfig& cfg) {
        vorn::routing::ProviderConfig p;
        p.id = "p1";
        p.name = "p1";
        p.provider = "test";
        p.base_url = upstream.origin() + "/v1";
        p.api_key = "sk-upstream-p1";
        p.model_name = "up-model";
        p.enabled = true;
        p.tool_text_retry_enabled = false;
        cfg.providers = {p};
        cfg.active_provider_id = "p1";
        cfg.failover_enabled = false;
        cfg.workspace_rules.enabled = false;
    });
    auto url = f.runtime.block_on(cmd::start_embedded_gateway(f.app));
    ASSERT_TRUE(url.has_value()) << url.error().message;
    ASSERT_TRUE(cmd::gateway_running(f.app));
    // A second start finds it running and gives the same address.
    EXPECT_EQ(f.runtime.block_on(cmd::start_embedded_gateway(f.app)).value(), *url);
    http::Client client(f.runtime);
    const std::string base = "http://127.0.0.1:" + std::to_string(f.app.gateway->control.read().bound_port);

    upstream.push(ScriptedResponse::json(200, chat_answer("from chat")));
    auto chat = post(f, client, base, "/v1/chat/completions", R"({"model":"m","messages":[{"role":"user","content":"hi"}]})");
    EXPECT_EQ(chat.status, 200);
    ASSERT_TRUE(chat.body.is_object());
    EXPECT_EQ(chat.body.find("choices")->as_array().at(0).find("message")->find("content")->as_string(), "from chat");
    EXPECT_EQ(upstream.last_request()->path, "/v1/chat/completions");

    upstream.push(ScriptedResponse::json(200, chat_answer("from messages")));
    auto messages = post(f, client, base, "/v1/messages",
                         R"({"model":"m","max_tokens":64,"messages":[{"role":"user","content":"hi"}]})");
    EXPECT_EQ(messages.status, 200);
    ASSERT_TRUE(messages.body.is_object());
    EXPECT_EQ(messages.body.find("type")->as_string(), "message");
    EXPECT_EQ(messages.body.find("content")->as_array().at(0).find("text")->as_string(), "from messages");
    EXPECT_EQ(upstream.last_request()->path, "/v1/chat/completions");

    upstream.push(ScriptedResponse::json(200, chat_answer("from responses")));
    auto responses = post(f, client, base, "/v1/responses", R"({"model":"m","input":"hi"})");
    EXPECT_EQ(responses.status, 200);
    ASSERT_TRUE(responses.body.is_object());
    EXPECT_EQ(responses.body.find("object")->as_string(), "response");
    EXPECT_EQ(responses.body.find("status")->as_string(), "completed");
    EXPECT_EQ(upstream.request_count(), 3u);

    // Usage persistence runs beside the gateway: one loop, however often it is started.
    {
        std::lock_guard lock(f.app.shared->loops_lock);
        EXPECT_EQ(f.app.shared->loops.size(), 1u);
    }
    cmd::spawn_usage_persistence(f.app);
    {
        std::lock_guard lock(f.app.shared->loops_lock);
        EXPECT_EQ(f.app.shared->loops.size(), 1u);
    }

    f.runtime.block_on(cmd::stop_embedded_gateway(f.app));
    EXPECT_FALSE(cmd::gateway_running(f.app));
}

TEST(RuntimeGateway, QuittingBelongsToTheRuntime) {
    RuntimeFixture a;
    RuntimeFixture b;
    cmd::AppRuntime copy = a.app;
    EXPECT_FALSE(cmd::quitting(a.app));
    cmd::set_quitting(copy);
    EXPECT_TRUE(cmd::quitting(a.app));
    EXPECT_FALSE(cmd::quitting(b.app));
}

}  // namespace
