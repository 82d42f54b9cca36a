// Long-running answers end to end: a restart of the server while a stream is still open, and a
// client that goes away in the middle of a stream.

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "core/runtime.hpp"
#include "gateway/support/openai_support.hpp"
#include "gateway/support/relay_support.hpp"

namespace gw = vorn::gateway;
namespace http = vorn::core::http;
namespace asio = boost::asio;
using namespace std::chrono_literals;
using vorn::test::eventually;
using vorn::test::OpenAiGateway;
using vorn::test::ScriptedResponse;

namespace {

// The streamed requests of the two inbound paths.
struct StreamForm {
    std::string path;
    std::string body;
};
const std::vector<StreamForm> stream_forms = {
    {"/v1/chat/completions", R"({"model":"x","stream":true,"messages":[{"role":"user","content":"q"}]})"},
    {"/v1/responses", R"({"model":"x","stream":true,"input":"q"})"},
};

// One event at once, the rest only after ten seconds: the stream stays open for the test.
ScriptedResponse slow_stream() {
    return ScriptedResponse::sse({{0ms, R"(data: {"choices":[{"delta":{"content":"a"},"index":0}],"model":"up-model"})"
                                        "\n\n"},
                                  {10s, "data: [DONE]\n\n"}});
}

// A streamed request read by a coroutine of its own; the test watches what it got so far.
struct StreamReader {
    std::mutex mutex;
    std::string received;
    std::atomic<bool> ended{false};
    std::optional<http::ClientError> error;

    [[nodiscard]] std::string text() {
        std::lock_guard lock(mutex);
        return received;
    }
    [[nodiscard]] bool has_data() { return text().find("data:") != std::string::npos; }

    // Reads until the end, an error, or (with `stop_after_data`) the first event, after which
    // it drops the answer and with it the connection.
    asio::awaitable<void> run(http::Client& client, std::string url, std::string body, bool stop_after_data) {
        http::ClientRequest req;
        req.method = "POST";
        req.url = std::move(url);
        req.headers.add("content-type", "application/json");
        req.body = std::move(body);
        req.timeouts.total = 20s;
        auto stream = co_await client.send(std::move(req));
        if (!stream) {
            std::lock_guard lock(mutex);
            error = stream.error();
            ended = true;
            co_return;
        }
        for (;;) {
            auto chunk = co_await stream->next_chunk();
            std::lock_guard lock(mutex);
            if (!chunk) {
                error = chunk.error();
                break;
            }
            if (!*chunk) break;
            received += **chunk;
            if (stop_after_data && received.find("data:") != std::string::npos) break;
        }
        ended = true;
    }
};

TEST(E2eStream, StopThenStartOnTheSamePortWhileAStreamIsOpen) {
    for (const auto& form : stream_forms) {
        SCOPED_TRACE(form.path);
        StreamReader reader;  // outlives the gateway, whose stop ends its reading
        OpenAiGateway gw;
        const std::uint16_t port = gw.g.port();
        ASSERT_NE(port, 0);
        // The next start binds the port that is bound now.
        gw.update_settings([&](vorn::routing::AppConfig& c) { c.port = port; });
        gw.g.upstream.push(slow_stream());

        gw.g.runtime.spawn(reader.run(*gw.g.client, gw.g.url(form.path), form.body, false));
        ASSERT_TRUE(eventually([&] { return reader.has_data(); })) << reader.text();
        EXPECT_EQ(gw.g.state->records.active_requests.load(), 1u);

        // Stop in the background: it waits for the open stream up to the grace period.
        std::jthread stopper([&] { gw.g.stop(); });
        ASSERT_TRUE(eventually([&] { return !gw::gateway_server_running(gw.g.state); }, 2s));
        EXPECT_FALSE(reader.ended.load()) << "the open stream must get its grace period";

        auto restarted = gw.g.start();
        ASSERT_TRUE(restarted.has_value()) << restarted.error().message;
        EXPECT_TRUE(gw::gateway_server_running(gw.g.state));
        EXPECT_EQ(gw.g.port(), port);
        EXPECT_FALSE(reader.ended.load()) << "the restart happened while the old stream was open";
        EXPECT_EQ(gw.g.send("GET", "/health").status, 200);

        // After the grace period the old connection is cut: the stream ends short of its [DONE].
        ASSERT_TRUE(eventually([&] { return reader.ended.load(); }, 5s));
        stopper.join();
        EXPECT_TRUE(reader.error.has_value()) << "the cut stream ended cleanly: " << reader.text();
        EXPECT_EQ(reader.text().find("[DONE]"), std::string::npos);
        EXPECT_TRUE(eventually([&] { return gw.g.state->records.active_requests.load() == 0; }));
        EXPECT_TRUE(eventually([&] { return gw.g.upstream.abandoned() == 1; }));
        // The new server goes on serving.
        EXPECT_TRUE(gw::gateway_server_running(gw.g.state));
        EXPECT_EQ(gw.g.send("GET", "/health").status, 200);
    }
}

TEST(E2eStream, AClientThatLeavesMidStreamAbandonsTheUpstreamRequest) {
    for (const auto& form : stream_forms) {
        SCOPED_TRACE(form.path);
        OpenAiGateway gw;
        gw.g.upstream.push(slow_stream());

        StreamReader reader;
        {
            http::Client client(gw.g.runtime);
            gw.g.runtime.block_on(reader.run(client, gw.g.url(form.path), form.body, true));
        }
        EXPECT_TRUE(reader.has_data());
        EXPECT_FALSE(reader.error.has_value());
        EXPECT_TRUE(eventually([&] { return gw.g.upstream.abandoned() == 1; }));
        EXPECT_TRUE(eventually([&] { return gw.g.state->records.active_requests.load() == 0; }));
        EXPECT_EQ(gw.g.upstream.request_count(), 1u);
        // The gateway goes on serving.
        gw.g.upstream.push(ScriptedResponse::json(200, vorn::test::chat_json("up-model", "next")));
        auto a = gw.post(form.path, R"({"model":"x","messages":[],"input":"q"})");
        EXPECT_NE(a.body.find("next"), std::string::npos) << a.body;
        EXPECT_EQ(gw.g.state->records.active_requests.load(), 0u);
    }
}

}  // namespace
