// The messages inbound handler and the local token count, end to end: access, the answer head,
// bodies that are not JSON, client keys, and a client that goes away mid-stream.

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "core/log/capture.hpp"
#include "gateway/accounting/notices.hpp"
#include "gateway/support/messages_support.hpp"
#include "routing/records/client_key.hpp"

namespace {

using vorn::test::chat_answer_json;
using vorn::test::chat_stream;
using vorn::test::MessagesGateway;
using vorn::test::ScriptedResponse;
using vorn::test::StreamPiece;
namespace gw = vorn::gateway;
namespace json = vorn::core::json;
namespace http = vorn::core::http;
namespace asio = boost::asio;

TEST(MessagesHandler, WrongKeyAnswers401InTheAnthropicShape) {
    MessagesGateway m;
    m.use({m.g.upstream_provider("p1", "m1")});
    for (std::string_view target : {"/v1/messages", "/v1/messages/count_tokens"}) {
        auto answer = m.post(R"({"model":"c","messages":[]})", {{"x-api-key", "wrong"}}, target);
        EXPECT_EQ(answer.status, 401) << target;
        EXPECT_EQ(answer.body, R"({"error":{"message":"网关 API Key 无效或未提供","type":"api_error"},"type":"error"})");
    }
    EXPECT_EQ(m.g.upstream.request_count(), 0u);
}

TEST(MessagesHandler, CountTokensIsAnsweredLocally) {
    MessagesGateway m;
    m.use({m.g.upstream_provider("p1", "m1")});
    auto answer = m.post(R"({"model":"c","system":"be brief","messages":[{"role":"user","content":"hello there, how are you?"}]})",
                         {}, "/v1/messages/count_tokens");
    ASSERT_EQ(answer.status, 200);
    auto v = json::parse(answer.body);
    ASSERT_TRUE(v.has_value()) << answer.body;
    ASSERT_EQ(v->as_object().size(), 1u);
    EXPECT_GT(*v->find("input_tokens")->as_u64(), 0u);

    auto bad = m.post("not json", {}, "/v1/messages/count_tokens");
    EXPECT_EQ(bad.status, 400);
    EXPECT_NE(bad.body.find(R"("type":"error")"), std::string::npos) << bad.body;
    EXPECT_EQ(m.g.upstream.request_count(), 0u);
}

TEST(MessagesHandler, BodyThatIsNotJsonGetsAJsonNoticeForOrvel) {
    MessagesGateway m;
    m.use({});
    auto answer = m.post("plain words");
    ASSERT_EQ(answer.status, 200);
    EXPECT_EQ(answer.headers.get_or("content-type", ""), "application/json");
    EXPECT_EQ(answer.headers.get_or("cache-control", ""), "no-cache");
    auto text = std::string(gw::notice_text(gw::NoticeKind::UpstreamDown));
    EXPECT_EQ(answer.body, json::write_sorted(gw::notice_messages_json("orvel", text)));
}

TEST(MessagesHandler, NoCandidatesGivesTheSixEventNoticeStream) {
    vorn::core::log::CaptureSink capture;
    MessagesGateway m;
    m.use({});
    auto answer = m.post(R"({"model":"claude-z","stream":true,"messages":[{"role":"user","content":"hi"}]})");
    ASSERT_EQ(answer.status, 200);
    EXPECT_EQ(answer.headers.get_or("content-type", ""), "text/event-stream; charset=utf-8");
    auto text = std::string(gw::notice_text(gw::NoticeKind::UpstreamDown));
    EXPECT_EQ(answer.body, gw::notice_messages_stream("claude-z", text));
    EXPECT_EQ(vorn::test::parse_events(answer.body).size(), 6u);
    EXPECT_EQ(answer.body.find("[DONE]"), std::string::npos);
    EXPECT_EQ(capture.find(vorn::core::log::Level::Warn, "anthropic 上游失败，改为会话内提示").size(), 1u);
}

TEST(MessagesHandler, ClientKeyIsCountedAndIdentifiesTheRequest) {
    vorn::core::log::CaptureSink capture;
    MessagesGateway m;
    vorn::routing::ClientKey key;
    key.id = "k1";
    key.name = "team";
    key.key = "vorn-client-key-0001";
    key.enabled = true;
    m.g.state->stores.client_keys.update([&](vorn::routing::ClientKeysFile& f) { f.keys.push_back(key); });
    m.use({m.g.upstream_provider("p1", "m1")});
    m.g.upstream.push(ScriptedResponse::json(200, chat_answer_json("hi")));
    auto answer = m.post(R"({"model":"c","messages":[{"role":"user","content":"hi"}]})",
                         {{"x-api-key", "vorn-client-key-0001"}, {"x-vorn-client", "tester"}});
    ASSERT_EQ(answer.status, 200);
    EXPECT_TRUE(m.g.state->stores.client_keys_dirty.load());
    auto keys = m.g.state->stores.client_keys.read();
    auto counted = std::find_if(keys.keys.begin(), keys.keys.end(), [](const auto& k) { return k.id == "k1"; });
    ASSERT_NE(counted, keys.keys.end());
    EXPECT_EQ(counted->usage.request_count, 1u);
    auto matched = capture.find(vorn::core::log::Level::Info, "inbound client key matched");
    ASSERT_EQ(matched.size(), 1u);
    const auto* masked = std::get_if<std::string>(matched[0].field("client_key"));
    ASSERT_NE(masked, nullptr);
    EXPECT_EQ(masked->find("client-key"), std::string::npos);
    // The upstream never sees the client's key.
    EXPECT_FALSE(m.g.upstream.last_request()->headers.contains("x-api-key"));
}

TEST(MessagesHandler, ClientGoingAwayMidStreamCancelsTheUpstream) {
    MessagesGateway m;
    m.use({m.g.upstream_provider("p1", "m1")});
    auto pieces = chat_stream({R"({"choices":[{"index":0,"delta":{"role":"assistant","content":"first"}}]})"});
    pieces.push_back(StreamPiece{std::chrono::milliseconds(10000),
                                 "data: " + std::string(R"({"choices":[{"index":0,"delta":{"content":"late"}}]})") +
                                     "\n\n"});
    m.g.upstream.push(ScriptedResponse::sse(std::move(pieces)));

    const std::string url = m.g.url("/v1/messages");
    std::string first;
    m.g.runtime.block_on([&]() -> asio::awaitable<void> {
        http::ClientRequest req;
        req.method = "POST";
        req.url = url;
        req.headers.add("content-type", "application/json");
        req.body = R"({"model":"c","stream":true,"messages":[{"role":"user","content":"hi"}]})";
        auto sent = co_await m.g.client->send(std::move(req));
        if (!sent) co_return;
        // Read until the first converted text arrives, then drop the connection.
        while (first.find("first") == std::string::npos) {
            auto chunk = co_await sent->next_chunk();
            if (!chunk || !*chunk) break;
            first += **chunk;
        }
    }());
    EXPECT_NE(first.find("message_start"), std::string::npos) << first;

    bool cancelled = false;
    for (int i = 0; i < 100 && !cancelled; ++i) {
        cancelled = m.g.upstream.abandoned() == 1;
        if (!cancelled) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_TRUE(cancelled);
    bool settled = false;
    for (int i = 0; i < 100 && !settled; ++i) {
        settled = m.g.state->records.active_requests.load() == 0;
        if (!settled) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_TRUE(settled);
}

}  // namespace
