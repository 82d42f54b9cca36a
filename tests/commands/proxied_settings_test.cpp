// The provider, model, free-channel and workspace-rules commands as a running gateway sees
// them: after each change, the next proxied chat goes where the change says, with what it says.

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "commands/command_fixture.hpp"
#include "core/http/client.hpp"
#include "core/log/capture.hpp"
#include "gateway/server/state.hpp"
#include "support/fake_upstream.hpp"

namespace vorn::test {
namespace {

constexpr std::string_view gateway_key = "vorn-gateway-key-5f0e11aa22bb33cc";
constexpr std::string_view key_a = "sk-upstream-a-1a2b3c4d5e";
constexpr std::string_view key_b = "sk-upstream-b-6f7a8b9c0d";

std::string chat_answer() {
    return R"({"id":"c1","object":"chat.completion","model":"x","choices":[{"index":0,"finish_reason":"stop",)"
           R"("message":{"role":"assistant","content":"hi"}}],"usage":{"prompt_tokens":3,"completion_tokens":1}})";
}

routing::ProviderConfig provider(std::string id, const FakeUpstream& upstream, std::string_view key) {
    routing::ProviderConfig p;
    p.id = id;
    p.name = "Prov " + id;
    p.provider = "custom";
    p.base_url = upstream.origin() + "/v1";
    p.api_key = std::string(key);
    p.model_name = "model-" + id;
    p.enabled = true;
    p.tool_text_retry_enabled = false;
    return p;
}

struct ProxyCase : ::testing::Test {
    ProxyCase() {
        a.push(ScriptedResponse::json(200, chat_answer()).repeating());
        b.push(ScriptedResponse::json(200, chat_answer()).repeating());
    }

    // A gateway in front of providers "a" and "b" ("a" active), started through its command.
    std::unique_ptr<CommandFixture> start(const std::function<void(routing::AppConfig&)>& more = {}) {
        auto f = std::make_unique<CommandFixture>([&](routing::AppConfig& c) {
            c.providers = {provider("a", a, key_a), provider("b", b, key_b)};
            c.active_provider_id = "a";
            c.experimental_zen_dismissed = true;
            c.failover_enabled = false;
            c.workspace_rules.enabled = false;
            c.gateway_client_api_key = std::string(gateway_key);
            c.upstream_retry_budget_ms = 1;
            c.port = free_port();
            if (more) more(c);
        });
        EXPECT_EQ(f->answer("start_gateway").rfind("\"http://", 0), 0u);
        return f;
    }

    // A chat through the gateway: its status; the request the upstream got is the last one.
    static int chat(CommandFixture& f, std::string_view model = "any", std::string* body = nullptr) {
        core::http::Client client(f.runtime);
        core::http::ClientRequest req;
        req.method = "POST";
        req.url = "http://127.0.0.1:" + std::to_string(f.app.gateway->control.read().bound_port) + "/v1/chat/completions";
        req.headers.add("content-type", "application/json");
        req.headers.add("Authorization", "Bearer " + std::string(gateway_key));
        req.body = R"({"model":")" + std::string(model) + R"(","messages":[{"role":"user","content":"hello"}]})";
        req.timeouts.total = std::chrono::milliseconds(20000);
        auto r = f.runtime.block_on(client.fetch(std::move(req)));
        if (r && body) *body = r->body;
        return r ? r->status() : 0;
    }

    // The upstream model and bearer of the last request `upstream` got.
    static std::pair<std::string, std::string> last(const FakeUpstream& upstream) {
        auto req = upstream.last_request();
        if (!req) return {};
        auto body = parsed(req->body);
        const auto* model = body.find("model");
        return {model && model->is_string() ? model->as_string() : "",
                std::string(req->headers.get_or("authorization", ""))};
    }

    FakeUpstream a;
    FakeUpstream b;
};

TEST_F(ProxyCase, EachProviderChangeIsSeenByTheNextRequest) {
    auto f = start();
    core::log::CaptureSink logs;
    ASSERT_EQ(chat(*f), 200);
    EXPECT_EQ(last(a), std::make_pair(std::string("model-a"), "Bearer " + std::string(key_a)));

    ASSERT_EQ(f->answer("set_active_provider", R"({"id":"b"})"), "null");
    ASSERT_EQ(chat(*f), 200);
    EXPECT_EQ(b.request_count(), 1u);
    EXPECT_EQ(last(b).first, "model-b");

    // A new model and key for "b" (the masked form of the old key would have kept it).
    const std::string saved = f->answer("save_provider", R"({"input":{"id":"b","name":"B","provider":"custom","base_url":")" +
                                                             b.origin() + R"(/v1","api_key":"sk-new-b-key-0099","model_name":"m-new","enabled":true}})");
    ASSERT_EQ(saved.rfind("[", 0), 0u) << saved;
    ASSERT_EQ(chat(*f), 200);
    EXPECT_EQ(last(b), std::make_pair(std::string("m-new"), std::string("Bearer sk-new-b-key-0099")));

    // Switching the active one off moves the traffic to the first one still on.
    ASSERT_EQ(f->answer("set_provider_enabled", R"({"id":"b","enabled":false})").rfind("error", 0), std::string::npos);
    const std::size_t to_b = b.request_count();
    ASSERT_EQ(chat(*f), 200);
    EXPECT_EQ(b.request_count(), to_b);
    EXPECT_EQ(a.request_count(), 2u);

    // With "a" deleted and "b" off, nothing is left to send to.
    f->answer("delete_provider", R"({"id":"a"})");
    // (The client is told in a notice of the gateway's own.)
    std::string refused;
    chat(*f, "any", &refused);
    EXPECT_EQ(member(parsed(refused), "id"), "\"chatcmpl-vorn-notice\"") << refused;
    EXPECT_EQ(a.request_count(), 2u);
    EXPECT_EQ(b.request_count(), to_b);

    // No log line holds a provider key.
    for (const auto& e : logs.events())
        for (std::string_view key : {key_a, key_b, std::string_view("sk-new-b-key-0099")})
            EXPECT_EQ(event_text(e).find(key), std::string::npos) << event_text(e);
}

TEST_F(ProxyCase, ASwitchedOffRegistryModelLeavesTheBox) {
    auto f = start();
    for (const char* m : {"m1", "m2"})
        ASSERT_EQ(f->answer("set_model_enabled", std::string(R"({"input":{"provider_id":"b","model_name":")") + m +
                                                     R"(","enabled":true}})"),
                  "null");
    const std::string box = f->answer(
        "save_strategy_box",
        R"({"input":{"spec":{"name":"Team","publicModelId":"team","mode":"priority","members":[)"
        R"({"providerId":"b","modelName":"m1","weight":1},{"providerId":"b","modelName":"m2","weight":1}]}}})");
    ASSERT_EQ(box.rfind("{", 0), 0u) << box;
    ASSERT_EQ(chat(*f, "team"), 200);
    EXPECT_EQ(last(b).first, "m1");

    ASSERT_EQ(f->answer("set_model_enabled", R"({"input":{"provider_id":"b","model_name":"m1","enabled":false}})"), "null");
    ASSERT_EQ(chat(*f, "team"), 200);
    EXPECT_EQ(last(b).first, "m2");
}

TEST_F(ProxyCase, WorkspaceRulesReachTheUpstream) {
    auto f = start();
    ASSERT_EQ(chat(*f), 200);
    EXPECT_EQ(a.last_request()->body.find("[VORN 全局规则]"), std::string::npos);

    const std::string set =
        f->answer("set_workspace_rules", R"({"rules":{"enabled":true,"rules_text":"  Always answer in English.  "}})");
    ASSERT_EQ(set.rfind("error", 0), std::string::npos) << set;
    ASSERT_EQ(chat(*f), 200);
    auto body = parsed(a.last_request()->body);
    const auto& messages = body.find("messages")->as_array();
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(member(messages[0], "role"), "\"system\"");
    // The rules first, then the documentation habits.
    EXPECT_EQ(member(messages[0], "content").rfind("\"[VORN 全局规则]\\nAlways answer in English.\\n\\n", 0), 0u)
        << member(messages[0], "content");

    f->answer("set_workspace_rules", R"({"rules":{"enabled":false,"rules_text":"Always answer in English."}})");
    ASSERT_EQ(chat(*f), 200);
    EXPECT_EQ(a.last_request()->body.find("[VORN 全局规则]"), std::string::npos);
}

TEST_F(ProxyCase, TheFreeChannelOnAndActiveSendsToItsRoute) {
    FakeUpstream routes;
    routes.push(ScriptedResponse::json(200, chat_answer()).repeating());
    ScopedVariable origins("VORN_FREE_ROUTE_ORIGINS", routes.origin());
    auto f = start([](routing::AppConfig& c) {
        c.experimental_zen_dismissed = false;
        c.experimental_free_disclaimer_accepted = true;
    });
    f->answer("restore_experimental_free");
    f->app.config->update([](routing::AppConfig& c) { c.experimental_free_disclaimer_accepted = true; });
    ASSERT_EQ(f->answer("set_provider_enabled", R"({"id":"vorn-free","enabled":true})").rfind("error", 0), std::string::npos);
    ASSERT_EQ(f->answer("set_active_provider", R"({"id":"vorn-free"})"), "null");
    const std::size_t pings = routes.request_count();
    ASSERT_EQ(chat(*f), 200);
    ASSERT_EQ(routes.request_count(), pings + 1);
    const std::string model = last(routes).first;
    std::string stored_model;
    for (const auto& p : f->app.config_copy().providers)
        if (p.id == "vorn-free") stored_model = p.model_name;
    EXPECT_FALSE(model.empty());
    EXPECT_EQ(model, stored_model);
    EXPECT_EQ(a.request_count() + b.request_count(), 0u);
}

}  // namespace
}  // namespace vorn::test
