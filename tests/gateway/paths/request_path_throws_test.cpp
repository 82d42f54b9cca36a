// A request served from start to end throws no C++ exception on the gateway's I/O threads:
// whole answers, streams, a client that hangs up, upstream time-outs and upstream failures all
// travel as error codes.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/log/capture.hpp"
#include "gateway/support/openai_support.hpp"
#include "gateway/support/relay_support.hpp"
#include "gateway/support/throw_watch.hpp"
#include "support/loopback_socket.hpp"

namespace t = vorn::test;
using namespace std::chrono_literals;
using t::ScriptedResponse;
using t::StreamPiece;

namespace {

const std::string chat_path = "/v1/chat/completions";
const std::string json_request = R"({"model":"x","messages":[{"role":"user","content":"q"}]})";
const std::string stream_request = R"({"model":"x","stream":true,"messages":[{"role":"user","content":"q"}]})";
const std::string messages_stream_request =
    R"({"model":"x","max_tokens":16,"stream":true,"messages":[{"role":"user","content":"q"}]})";
const std::string responses_stream_request = R"({"model":"x","stream":true,"input":"q"})";

// One event at once, the rest only after five seconds.
ScriptedResponse first_then_pause() {
    return ScriptedResponse::sse({{0ms, R"(data: {"choices":[{"delta":{"content":"first"},"index":0}],"model":"m"})"
                                        "\n\n"},
                                  {5s, "data: [DONE]\n\n"}});
}

std::string post(std::uint16_t port, std::string_view path, std::string_view body) {
    return "POST " + std::string(path) + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
           "\r\nContent-Type: application/json\r\n" +
           "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + std::string(body);
}

// What the client does with the answer.
enum class ClientDoes {
    ReadsToTheEnd,
    HangsUpAfterMarker,  // reads until `marker` arrived, then closes the connection
};

struct Case {
    std::string name;
    std::function<std::vector<ScriptedResponse>(const std::string& dead_origin)> upstream;
    std::string body;
    ClientDoes client = ClientDoes::ReadsToTheEnd;
    std::string marker;  // in the answer (read to the end) or the text to hang up after
    bool dead_provider = false;  // the provider points at a port where nothing listens
    // The upstream limits of the gateway (head, and silence inside a body).
    std::chrono::milliseconds upstream_limit{10'000};
    std::string path = chat_path;
};

std::vector<ScriptedResponse> one(ScriptedResponse r) { return {std::move(r)}; }

const std::vector<Case> cases = {
    {"whole answer", [](const std::string&) { return one(ScriptedResponse::json(200, t::chat_json("up-model", "hello"))); },
     json_request, ClientDoes::ReadsToTheEnd, "hello"},
    {"stream", [](const std::string&) { return one(ScriptedResponse::sse(t::chat_stream("up-model", "hello"))); },
     stream_request, ClientDoes::ReadsToTheEnd, "[DONE]"},
    {"client hangs up mid-stream", [](const std::string&) { return one(first_then_pause()); }, stream_request,
     ClientDoes::HangsUpAfterMarker, "first"},
    {"client hangs up mid-stream of messages (converted)", [](const std::string&) { return one(first_then_pause()); },
     messages_stream_request, ClientDoes::HangsUpAfterMarker, "first", false, 10'000ms, "/v1/messages"},
    {"client hangs up mid-stream of responses (converted)", [](const std::string&) { return one(first_then_pause()); },
     responses_stream_request, ClientDoes::HangsUpAfterMarker, "first", false, 10'000ms, "/v1/responses"},
    {"messages stream", [](const std::string&) { return one(ScriptedResponse::sse(t::chat_stream("up-model", "hello"))); },
     messages_stream_request, ClientDoes::ReadsToTheEnd, "message_stop", false, 10'000ms, "/v1/messages"},
    {"client hangs up while the upstream head is awaited",
     [](const std::string&) { return one(ScriptedResponse::hang()); }, stream_request, ClientDoes::HangsUpAfterMarker,
     ": ping"},
    {"client hangs up while a whole answer is awaited",
     [](const std::string&) { return one(ScriptedResponse::hang()); }, json_request, ClientDoes::HangsUpAfterMarker,
     "HTTP/1.1 200"},
    {"upstream head time-out", [](const std::string&) { return one(ScriptedResponse::hang().repeating()); },
     json_request, ClientDoes::ReadsToTheEnd, "HTTP/1.1 200", false, 150ms},
    {"upstream silent mid-stream", [](const std::string&) { return one(first_then_pause()); }, stream_request, ClientDoes::ReadsToTheEnd, "first", false, 150ms},
    {"upstream cuts the body",
     [](const std::string&) {
         auto r = ScriptedResponse::json(200, t::chat_json("up-model", "hello"));
         r.drop_after = 20;
         return one(std::move(r));
     },
     json_request, ClientDoes::ReadsToTheEnd, "HTTP/1.1 200"},
    {"upstream refuses", [](const std::string&) { return std::vector<ScriptedResponse>{}; }, json_request,
     ClientDoes::ReadsToTheEnd, "HTTP/1.1 200", true},
    {"upstream answers 500", [](const std::string&) { return one(ScriptedResponse::json(500, R"({"error":"x"})").repeating()); },
     json_request, ClientDoes::ReadsToTheEnd, "HTTP/1.1 200"},
};

}  // namespace

TEST(RequestPathThrows, NoExceptionIsThrownWhileARequestIsServed) {
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The upstream runs on a runtime of its own: only the gateway's threads are watched.
        t::FakeUpstream upstream;
        t::PortHolder dead;  // listens, never accepts: closed below for a refused connection
        const std::string dead_origin = "http://127.0.0.1:" + std::to_string(dead.port());
        dead.release();
        t::OpenAiGateway gw(
            [&](t::OpenAiGateway&, vorn::routing::AppConfig& cfg) {
                cfg.providers.front().base_url = (c.dead_provider ? dead_origin : upstream.origin()) + "/v1";
            },
            [&](vorn::gateway::ProxyTiming& timing) {
                timing.upstream.stream_head = c.upstream_limit;
                timing.upstream.plain_head = c.upstream_limit;
                timing.upstream.body_silence = c.upstream_limit;
            });
        for (auto& r : c.upstream(dead_origin)) upstream.push(std::move(r));
        vorn::core::log::CaptureSink log;

        t::ThrowWatch watch(gw.g.runtime);
        auto client = std::make_unique<t::LoopbackSocket>(gw.g.port());
        ASSERT_TRUE(client->connected());
        ASSERT_TRUE(client->send(post(gw.g.port(), c.path, c.body)));
        if (c.client == ClientDoes::ReadsToTheEnd) {
            auto end = client->read_to_close(10s);
            EXPECT_TRUE(end.closed);
            EXPECT_NE(end.bytes.find(c.marker), std::string::npos) << end.bytes;
        } else {
            auto got = client->read_until(c.marker);
            EXPECT_NE(got.find(c.marker), std::string::npos) << got;
            client.reset();  // the client hangs up
        }
        // The request has ended on the gateway when its trace is written.
        ASSERT_TRUE(t::eventually([&] {
            for (const auto& e : log.events())
                if (e.message == "request finished") return true;
            return false;
        }, 10s));
        ASSERT_TRUE(t::eventually([&] { return gw.g.state->records.active_requests.load() == 0; }));
        EXPECT_EQ(watch.count(), 0u) << watch.report();
    }
}

// The watch itself: a throw in our code and one inside libstdc++, on the watched runtime, are
// both counted; one on another thread is not.
TEST(RequestPathThrows, TheWatchCountsThrowsOnTheRuntimeOnly) {
    vorn::core::Runtime runtime(2);
    runtime.start();
    t::ThrowWatch watch(runtime);
    runtime.block_on([]() -> boost::asio::awaitable<void> {
        try {
            throw std::runtime_error("ours");
        } catch (const std::exception&) {
        }
        try {
            std::vector<int> none;
            (void)none.at(3);
        } catch (const std::exception&) {
        }
        co_return;
    }());
    try {
        throw std::runtime_error("not on the runtime");
    } catch (const std::exception&) {
    }
    EXPECT_EQ(watch.count(), 2u) << watch.report();
    runtime.stop();
    runtime.join();
}
