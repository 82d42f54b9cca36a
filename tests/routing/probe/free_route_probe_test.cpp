// The test of one free route: the tool-call probe's answers, the route probe's rows and
// categories with their log events, and the ping.

#include <gtest/gtest.h>

#include "probe_net_fixture.hpp"
#include "routing/probe/free_route_probe.hpp"
#include "routing/settings/free_routes.hpp"

using namespace vorn::routing;
using namespace vorn::routing::probe;
using vorn::core::log::Level;
using vorn::test::ScriptedResponse;
using namespace std::chrono_literals;

namespace {

constexpr const char* chat_reply = R"({"choices":[{"message":{"content":"在"}}],"usage":{"completion_tokens":4}})";
constexpr const char* tool_call_reply =
    R"({"choices":[{"message":{"content":null,"tool_calls":[{"id":"c1","type":"function","function":{"name":"ping_probe","arguments":"{\"note\":\"ok\"}"}}]}}]})";

class FreeProbeRoute : public vorn::test::ProbeNetTest {};

TEST_F(FreeProbeRoute, ToolProbeAnswers) {
    struct Case {
        const char* what;
        ScriptedResponse answer;
        ToolProbeAnswer expected;
    } cases[] = {
        {"called the tool", ScriptedResponse::json(200, tool_call_reply), ToolProbeAnswer::CallsTools},
        {"plain answer", ScriptedResponse::json(200, chat_reply), ToolProbeAnswer::ChatOnly},
        {"empty tool_calls", ScriptedResponse::json(200, R"({"choices":[{"message":{"content":"x","tool_calls":[]}}]})"),
         ToolProbeAnswer::ChatOnly},
        {"200 not JSON", ScriptedResponse::text(200, "<html>"), ToolProbeAnswer::Failed},
        {"500 without the words", ScriptedResponse::text(500, "internal error"), ToolProbeAnswer::Failed},
        {"500 naming tools", ScriptedResponse::text(500, "Tools are UNSUPPORTED here"), ToolProbeAnswer::ChatOnly},
        {"400 without the words", ScriptedResponse::text(400, "bad request"), ToolProbeAnswer::ChatOnly},
        {"404 naming functions", ScriptedResponse::text(404, "function calling: not supported"), ToolProbeAnswer::ChatOnly},
        {"no answer", ScriptedResponse::hang(), ToolProbeAnswer::Failed},
    };
    ProviderConfig p = settings::free_route_probe_provider(upstream->origin() + "/api/gateway", "kilo-auto/free");
    for (auto& c : cases) {
        upstream->push(c.answer);
        auto answer = runtime.block_on(free_route_tool_probe(*client, p, ProbeOptions{300ms, &clock, std::nullopt}));
        EXPECT_EQ(answer, c.expected) << c.what;
    }
    auto got = upstream->last_request();
    EXPECT_EQ(got->path, "/api/gateway/v1/chat/completions");
    EXPECT_NE(got->body.find(R"("tool_choice":"auto")"), std::string::npos);
}

TEST_F(FreeProbeRoute, RouteRowsAndCategories) {
    const std::string base = upstream->origin() + "/api/gateway";
    struct Case {
        const char* what;
        std::vector<ScriptedResponse> answers;  // chat probe, then tool probe
        bool ok;
        bool chat_only;
        FreeProbeCategory category;
    } cases[] = {
        {"calls tools", {ScriptedResponse::json(200, chat_reply), ScriptedResponse::json(200, tool_call_reply)}, true,
         false, FreeProbeCategory::Ok},
        {"tool probe fails with a plain 500",
         {ScriptedResponse::json(200, chat_reply), ScriptedResponse::text(500, "oops")}, true, false,
         FreeProbeCategory::Ok},
        {"tool request refused with 400", {ScriptedResponse::json(200, chat_reply), ScriptedResponse::text(400, "no")},
         true, true, FreeProbeCategory::ChatOnly},
        {"server error", {ScriptedResponse::text(503, "Service Unavailable")}, false, false,
         FreeProbeCategory::Transient},
        {"rate limited", {ScriptedResponse::text(429, "")}, false, false, FreeProbeCategory::Transient},
        {"bad key", {ScriptedResponse::text(401, "")}, false, false, FreeProbeCategory::Reject},
        {"empty reply", {ScriptedResponse::json(200, R"({"choices":[]})")}, false, false, FreeProbeCategory::Reject},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        logs.clear();
        for (auto& a : c.answers) upstream->push(a);
        advance_per_request({500});
        FreeRouteRow row = runtime.block_on(free_route_probe(*client, base, "kilo-auto/free", 0, ProbeOptions{30s, &clock, std::nullopt}));
        EXPECT_EQ(row.model, "kilo-auto/free");
        EXPECT_EQ(row.ok, c.ok);
        EXPECT_EQ(row.chat_only, c.chat_only);
        EXPECT_EQ(row.category, c.category);
        EXPECT_FALSE(row.from_cache);
        EXPECT_EQ(row.latency_ms, 500u);
        EXPECT_EQ(row.tokens_per_sec.has_value(), c.ok);
        if (c.ok) {
            EXPECT_EQ(row.tokens_per_sec, 8.0);
            auto events = logs.find(Level::Info, "free route probe succeeded");
            ASSERT_EQ(events.size(), 1u);
            EXPECT_EQ(events[0].target, "vorn_lib::experimental_free");
            EXPECT_EQ(std::get<std::string>(*events[0].field("category")), c.chat_only ? "ChatOnly" : "Ok");
            EXPECT_EQ(std::get<std::string>(*events[0].field("provider")), "free-route-probe");
        } else {
            auto events = logs.find(Level::Warn, "free route probe failed");
            ASSERT_EQ(events.size(), 1u);
            EXPECT_EQ(std::get<std::string>(*events[0].field("status")), "fail");
            EXPECT_FALSE(std::get<std::string>(*events[0].field("error")).empty());
        }
    }
}

TEST_F(FreeProbeRoute, PlaceholderKeyIsSentAndLoggedMasked) {
    // Gateway 3 on "localhost", the others on "127.0.0.1": only route 7 carries the key.
    const std::string port = std::to_string(upstream->port());
    const std::string ip = "http://127.0.0.1:" + port;
    set_origins(ip + "," + ip + ",http://localhost:" + port + "," + ip + "," + ip);
    auto routes = settings::free_routes();
    ASSERT_EQ(settings::free_route_api_key(routes[7].base_url), settings::free_route_placeholder_key);

    upstream->push(ScriptedResponse::text(401, "").repeating());
    runtime.block_on(free_route_probe(*client, routes[7].base_url, routes[7].model, 7));
    EXPECT_EQ(upstream->last_request()->headers.get("authorization"),
              "Bearer " + std::string(settings::free_route_placeholder_key));
    auto events = logs.find(Level::Warn, "free route probe failed");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(std::get<std::string>(*events[0].field("api_key")), "********");
    EXPECT_EQ(std::get<std::uint64_t>(*events[0].field("route_id")), 7u);

    runtime.block_on(free_route_probe(*client, routes[8].base_url, routes[8].model, 8));
    EXPECT_FALSE(upstream->last_request()->headers.contains("authorization"));
}

TEST_F(FreeProbeRoute, Ping) {
    const std::string base = upstream->origin() + "/openai";
    upstream->push(ScriptedResponse::text(204, ""));
    FreeRouteRow ok = runtime.block_on(free_route_ping(*client, base, "openai"));
    EXPECT_TRUE(ok.ok);
    EXPECT_EQ(ok.category, FreeProbeCategory::Ok);
    EXPECT_FALSE(ok.latency_ms);
    EXPECT_FALSE(ok.tokens_per_sec);
    EXPECT_EQ(upstream->last_request()->path, "/openai/chat/completions");

    upstream->push(ScriptedResponse::text(404, "gone"));
    FreeRouteRow missing = runtime.block_on(free_route_ping(*client, base, "openai"));
    EXPECT_FALSE(missing.ok);
    EXPECT_EQ(missing.category, FreeProbeCategory::Transient);
    auto events = logs.find(Level::Warn, "free route ping probe returned non-success");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(std::get<std::int64_t>(*events[0].field("status")), 404);

    upstream->stop();
    FreeRouteRow refused = runtime.block_on(free_route_ping(*client, base, "openai"));
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(logs.find(Level::Warn, "free route ping probe failed").size(), 1u);
}

}  // namespace
