// The gateway against upstreams that stall: every request ends within its retry budget plus one
// attempt's deadline, with exactly one ending for the client (the notice, or the converted
// stream's own terminal event), and with a bounded number of attempts. The deadlines and the
// budget are shortened through the instance's proxy timing.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "core/json/parse.hpp"
#include "core/text/text.hpp"
#include "gateway/accounting/notices.hpp"
#include "gateway/support/openai_support.hpp"
#include "support/service_clock.hpp"
#include "support/stalling_upstream.hpp"

namespace gw = vorn::gateway;
using namespace std::chrono_literals;
using vorn::test::count_of;
using vorn::test::OpenAiGateway;
using vorn::test::Stall;
using vorn::test::StallingUpstream;

namespace {

constexpr auto stream_head = 100ms;
constexpr auto plain_head = 150ms;
constexpr auto plain_whole = 250ms;
constexpr auto body_silence = 100ms;
constexpr std::uint64_t budget_ms = 300;
// One attempt's deadline at most: a head awaited to its limit, a head on time and a body that
// falls silent, or a plain answer that is never whole.
constexpr auto longest_attempt = std::max<std::chrono::milliseconds>(stream_head + body_silence, plain_whole);
// What the machine adds to the deadlines (threads woken, connections closed, sanitizers).
constexpr auto slack = 1000ms;

// A proxy path and the provider it is tried on.
struct Route {
    std::string name;
    std::string target;
    gw::ClientFormat format;
    // The request body for the stream flag.
    std::string (*body)(bool stream);
    // The provider speaks Anthropic's protocol (the messages path's native way).
    bool anthropic = false;
    std::string model = "up-model";
};

std::string flag(bool stream) { return stream ? "true" : "false"; }

std::string chat_body(bool stream) {
    return R"({"model":"x","stream":)" + flag(stream) + R"(,"messages":[{"role":"user","content":"q"}]})";
}
std::string messages_body(bool stream) {
    return R"({"model":"x","stream":)" + flag(stream) + R"(,"max_tokens":10,"messages":[{"role":"user","content":"q"}]})";
}
std::string responses_body(bool stream) { return R"({"model":"x","stream":)" + flag(stream) + R"(,"input":"q"})"; }

const std::vector<Route> routes = {
    {"chat completions", "/v1/chat/completions", gw::ClientFormat::ChatCompletions, chat_body},
    {"messages through chat completions", "/v1/messages", gw::ClientFormat::Messages, messages_body},
    {"messages native", "/v1/messages", gw::ClientFormat::Messages, messages_body, true},
    {"responses through chat completions", "/v1/responses", gw::ClientFormat::Responses, responses_body},
    {"responses native", "/v1/responses", gw::ClientFormat::Responses, responses_body, false, "ark-code-up"},
};

struct StallCase {
    std::string name;
    Stall stall;
};
const std::vector<StallCase> stalls = {
    {"accepts and never answers", Stall::NeverAnswers},
    {"a head and one event, then silence", Stall::EventThenSilence},
    {"a head a byte at a time", Stall::SlowHead},
    {"a short body, then silence", Stall::ShortBody},
    // A whole answer (not an event stream) to a streamed request is held to the plain deadline.
    {"a body a byte at a time, never whole", Stall::TricklingBody},
};

// How many times the answer ends: the terminal events of a stream, or the JSON documents of a
// whole answer that hold a notice (keep-alive white space around them).
std::size_t endings(gw::ClientFormat format, bool stream, const std::string& body) {
    if (!stream) {
        auto parsed = vorn::core::json::parse(vorn::core::text::trim(body));
        return parsed && parsed->is_object() && count_of(body, "小vo提示") > 0 ? 1 : 0;
    }
    switch (format) {
        case gw::ClientFormat::ChatCompletions: return count_of(body, "data: [DONE]");
        case gw::ClientFormat::Messages: return count_of(body, "event: message_stop") + count_of(body, "event: error\n");
        case gw::ClientFormat::Responses:
            return count_of(body, "event: response.completed") + count_of(body, "event: response.failed");
    }
    return 0;
}

void run_case(const Route& route, const StallCase& stall, bool stream) {
    SCOPED_TRACE(route.name + ", " + stall.name + (stream ? ", streamed" : ", plain"));
    StallingUpstream upstream(stall.stall);
    OpenAiGateway gateway(
        [&](OpenAiGateway& self, vorn::routing::AppConfig& cfg) {
            auto provider = self.provider("p1", route.model);
            provider.base_url = upstream.origin() + (route.anthropic ? "" : "/v1");
            if (route.anthropic) provider.protocol = vorn::routing::ProviderProtocol::Anthropic;
            cfg.providers = {provider};
            cfg.upstream_retry_budget_ms = budget_ms;
        },
        [](gw::ProxyTiming& timing) {
            // Real time: the attempts' deadlines run on the real clock, and so must the budget.
            timing.clock = &vorn::core::time::system_clock();
            timing.sleep = {};
            timing.upstream.stream_head = stream_head;
            timing.upstream.plain_head = plain_head;
            timing.upstream.plain_whole = plain_whole;
            timing.upstream.body_silence = body_silence;
        });

    const auto started = std::chrono::steady_clock::now();
    vorn::core::http::Headers headers;
    headers.add("content-type", "application/json");
    auto answer = gateway.post(route.target, route.body(stream), headers);
    const auto took = std::chrono::steady_clock::now() - started;

    EXPECT_EQ(answer.status, 200) << answer.body;
    EXPECT_LE(took, std::chrono::milliseconds(budget_ms) + longest_attempt + slack)
        << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
    EXPECT_EQ(endings(route.format, stream, answer.body), 1u) << answer.body;
    // Every attempt takes at least the shortest deadline, and the budget counts them.
    const std::size_t attempts = upstream.requests();
    EXPECT_GE(attempts, 1u);
    EXPECT_LE(attempts, budget_ms / stream_head.count() + 1) << attempts << " attempts";
    // The stalled connections are not kept.
    EXPECT_TRUE(vorn::test::eventually([&] { return upstream.open_connections() == 0; }, 5s))
        << upstream.open_connections() << " upstream connections still open";
}

void run_route(const Route& route) {
    for (const StallCase& stall : stalls)
        for (bool stream : {true, false}) run_case(route, stall, stream);
}

}  // namespace

TEST(StallingUpstream, ChatCompletionsEndWithinTheBudget) { run_route(routes[0]); }
TEST(StallingUpstream, MessagesThroughChatCompletionsEndWithinTheBudget) { run_route(routes[1]); }
TEST(StallingUpstream, NativeMessagesEndWithinTheBudget) { run_route(routes[2]); }
TEST(StallingUpstream, ResponsesThroughChatCompletionsEndWithinTheBudget) { run_route(routes[3]); }
TEST(StallingUpstream, NativeResponsesEndWithinTheBudget) { run_route(routes[4]); }

// An upstream event beyond the event limit ends the client's stream with the path's notice
// after what was relayed, instead of cutting the connection.
TEST(StallingUpstream, AnEventBeyondTheLimitEndsTheStreamWithTheNotice) {
    const std::string first =
        R"(data: {"choices":[{"delta":{"content":"first"},"index":0}],"model":"up-model"})" "\n\n";
    const std::string huge = "data: " + std::string(vorn::core::http::sse_default_limit + 1, 'a') + "\n\n";
    for (const Route& route : {routes[0], routes[2]}) {
        SCOPED_TRACE(route.name);
        OpenAiGateway gateway([&](OpenAiGateway& self, vorn::routing::AppConfig& cfg) {
            auto provider = self.provider("p1", route.model, route.anthropic ? "" : "/v1");
            if (route.anthropic) provider.protocol = vorn::routing::ProviderProtocol::Anthropic;
            cfg.providers = {provider};
        });
        gateway.g.upstream.push(vorn::test::ScriptedResponse::sse({{0ms, first}, {0ms, huge}, {0ms, "data: [DONE]\n\n"}}));
        vorn::core::http::Headers headers;
        headers.add("content-type", "application/json");
        auto answer = gateway.post(route.target, route.body(true), headers);
        EXPECT_EQ(answer.status, 200) << answer.body.substr(0, 300);
        EXPECT_NE(answer.body.find("first"), std::string::npos);
        EXPECT_EQ(answer.body.find("aaaa"), std::string::npos) << "the oversized event is not relayed";
        EXPECT_TRUE(answer.body.ends_with(
            gw::notice_after_break(route.format, "x", gw::NoticeKind::UpstreamDown)))
            << answer.body.substr(0, 600);
        EXPECT_EQ(gateway.g.upstream.request_count(), 1u);
    }
}
