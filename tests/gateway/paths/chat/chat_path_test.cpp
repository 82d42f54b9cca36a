// The chat-completions path end to end: the gateway on a loopback port in front of the fake
// upstream, on a manual clock.

#include <gtest/gtest.h>

#include "core/http/quiet_read.hpp"
#include "core/text/text.hpp"
#include "gateway/accounting/notices.hpp"
#include "gateway/paths/chat/openai_handler.hpp"
#include "gateway/paths/attempt/proxy_request.hpp"
#include "gateway/support/openai_support.hpp"
#include "support/service_clock.hpp"

namespace gw = vorn::gateway;
namespace json = vorn::core::json;
namespace vlog = vorn::core::log;
using vorn::test::OpenAiGateway;
using vorn::test::ScriptedResponse;
using vorn::test::StreamPiece;

namespace {

using vorn::test::with_field;

// The client's model name "x" goes out as "up-model" and is put back in each event of the answer,
// so both sides of the rename are checked here.
TEST(ChatPath, StreamedRequestReachesTheEntryWithItsPoolKeyAndModel) {
    OpenAiGateway gw;
    gw.add_pool("p1", "pool-key-1");
    // The head comes late: the client gets keep-alive comments meanwhile.
    auto script = ScriptedResponse::sse(vorn::test::chat_stream("up-model", "hi"));
    script.head_delay = std::chrono::milliseconds(300);
    // Scripts must be queued before the request is posted, because the upstream answers from them
    // while post() is still waiting.
    gw.g.upstream.push(script);

    auto a = gw.post("/v1/chat/completions", R"({"model":"x","stream":true,"messages":[{"role":"user","content":"q"}]})",
                     {{"user-agent", "my-cli/1.0"}});
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.headers.get_or("content-type", ""), "text/event-stream; charset=utf-8");
    // The answer's status and headers go out before the upstream has sent its own, so the body
    // opens with a ping. SSE readers skip lines that begin with a colon.
    EXPECT_TRUE(a.body.starts_with(": ping\n\n")) << a.body;
    auto events = vorn::test::sse_payloads(a.body);
    // The [DONE] terminator is not among the payloads: each of them is read as JSON in the loop,
    // and the terminator is checked on the raw body.
    ASSERT_EQ(events.size(), 2u) << a.body;
    for (const auto& e : events) EXPECT_EQ(e.find("model")->as_string(), "x");
    EXPECT_TRUE(a.body.ends_with("data: [DONE]\n\n"));

    auto seen = gw.g.upstream.last_request().value();
    EXPECT_EQ(seen.method, "POST");
    EXPECT_EQ(seen.target, "/v1/chat/completions");
    // The client sent no authorization header, so this key can come from the pool alone.
    EXPECT_EQ(seen.headers.get_or("authorization", ""), "Bearer pool-key-1");
    // The gateway rewrites the model inside the events, so it asks the upstream for an
    // uncompressed body.
    EXPECT_EQ(seen.headers.get_or("accept-encoding", ""), "identity");
    auto body = vorn::test::json_of(seen.body);
    EXPECT_EQ(body.find("model")->as_string(), "up-model");
    // This user agent gets no max_tokens fill; MaxTokensFillFollowsTheClient shows which ones do.
    EXPECT_EQ(body.find("max_tokens"), nullptr);
    // The pool counts the use.
    auto pools = gw::key_pools_snapshot(gw.g.state);
    EXPECT_EQ(pools.pools.at(0).keys.at(0).usage.request_count, 1u);
}

TEST(ChatPath, JsonAnswerCarriesTheClientsModel) {
    OpenAiGateway gw;
    gw.g.upstream.push(ScriptedResponse::json(200, vorn::test::chat_json("up-model", "hello")));
    // The sink has to exist before the request, or the lines logged on its way would be missed.
    vlog::CaptureSink capture;
    auto a = gw.post("/v1/chat/completions?beta=1", R"({"model":"x","messages":[]})");
    EXPECT_EQ(a.headers.get_or("content-type", ""), "application/json");
    auto v = vorn::test::json_of(a.body);
    EXPECT_EQ(v.find("model")->as_string(), "x");
    EXPECT_EQ(v.pointer("/choices/0/message/content")->as_string(), "hello");
    // The query string is passed to the upstream, while the logged path below has neither the
    // query nor the leading slash.
    EXPECT_EQ(gw.g.upstream.last_request()->target, "/v1/chat/completions?beta=1");
    auto ok = capture.find(vlog::Level::Info, "inbound request ok");
    ASSERT_EQ(ok.size(), 1u);
    // Field values sit in a variant, so the expected value is given as a std::string and not as a
    // bare literal.
    EXPECT_EQ(with_field(ok, "path", std::string("v1/chat/completions")).size(), 1u);
    auto last = gw.g.state->records.last_proxy.read();
    ASSERT_TRUE(last.has_value());
    EXPECT_EQ(last->mode, "openai_direct");
}

// Whole answers one after another over kept-alive connections (the client's to the gateway, the
// gateway's pooled one to the upstream): once those are made, no read of the gateway (nor of the
// client and the fake upstream, on the same HTTP layer) is tried before its socket has something.
TEST(ChatPath, KeptAliveWholeAnswersMakeNoReceiveThatFindsNothing) {
    OpenAiGateway gw;
    // One repeating script serves all thirty requests, so the count at the end does not depend on
    // how many were queued.
    gw.g.upstream.push(ScriptedResponse::json(200, vorn::test::chat_json("up-model", "again")).repeating());
    const std::string body = R"({"model":"x","messages":[{"role":"user","content":"hi"}]})";
    // The first request opens both connections. It stays outside the measurement, because the
    // promise holds once they are made.
    ASSERT_EQ(gw.post("/v1/chat/completions", body).status, 200);
    // The counter is a running total reached through a free function, not a value of this gateway,
    // so the test compares the difference from here on.
    const auto tries = vorn::core::http::quiet_reads_found_nothing();
    // Counting starts at 2 because the warm-up was answer 1: 2 to 30 gives 29 measured answers and
    // 30 upstream requests in all.
    for (int i = 2; i <= 30; ++i) {
        auto a = gw.post("/v1/chat/completions", body);
        ASSERT_EQ(a.status, 200) << "answer " << i << ": " << a.body;
        EXPECT_EQ(vorn::test::json_of(a.body).pointer("/choices/0/message/content")->as_string(), "again");
    }
    EXPECT_EQ(vorn::core::http::quiet_reads_found_nothing() - tries, 0u) << "receives that found nothing over 29 answers";
    EXPECT_EQ(gw.g.upstream.request_count(), 30u);
}

TEST(ChatPath, KeyFailureGivesTheAuthNoticeAndCoolsTheCandidateDown) {
    OpenAiGateway gw;
    // A single 401 is queued, and the count of 1 below shows that a key failure is not tried again
    // within the same request.
    gw.g.upstream.push(ScriptedResponse::json(401, R"({"error":{"message":"bad key"}})"));
    const std::string req = R"({"model":"x","messages":[]})";
    auto first = gw.post("/v1/chat/completions", req);
    // The failure reaches the client as a normal 200 completion with the notice as the assistant's
    // text, under the client's own model name.
    EXPECT_EQ(first.status, 200);
    auto notice = vorn::test::json_of(first.body);
    EXPECT_EQ(notice.pointer("/choices/0/message/content")->as_string(), gw::notice_text(gw::NoticeKind::Auth));
    EXPECT_EQ(notice.find("model")->as_string(), "x");
    EXPECT_EQ(gw.g.upstream.request_count(), 1u);

    // Cooling down, without a wait budget: the notice at once, no upstream call.
    gw.update_settings([](vorn::routing::AppConfig& c) { c.upstream_retry_budget_ms = 0; });
    // The notice differs from the first one: no call is made this time, so there is no key error
    // to report, just a candidate that cannot be used yet.
    auto second = gw.post("/v1/chat/completions", req);
    EXPECT_EQ(vorn::test::json_of(second.body).pointer("/choices/0/message/content")->as_string(),
              gw::notice_text(gw::NoticeKind::UpstreamDown));
    EXPECT_EQ(gw.g.upstream.request_count(), 1u);

    // With a budget the pass waits out the cooldown (on the manual clock), then calls.
    gw.update_settings([](vorn::routing::AppConfig& c) { c.upstream_retry_budget_ms.reset(); });
    // The 10 s stepped here and the 20 s the third request waits add up to the 30 s the candidate
    // still sits out after the second answer.
    gw.clock.advance(std::chrono::seconds(10));
    gw.g.upstream.push(ScriptedResponse::json(200, vorn::test::chat_json("up-model", "back")));
    vlog::CaptureSink capture;
    // Read after the manual step, so that the difference at the end holds the request's own wait
    // and not the 10 s.
    auto before = gw.clock.steady_now();
    auto third = gw.post("/v1/chat/completions", req);
    EXPECT_EQ(vorn::test::json_of(third.body).pointer("/choices/0/message/content")->as_string(), "back");
    EXPECT_EQ(gw.g.upstream.request_count(), 2u);
    auto waits = capture.find(vlog::Level::Info, "上游失败，同一次请求内等待后重试");
    // One wait line means the pass slept through the rest of the cooldown in one go instead of
    // polling in short steps.
    ASSERT_EQ(waits.size(), 1u);
    EXPECT_EQ(with_field(waits, "wait_ms", std::uint64_t{20000}).size(), 1u);
    EXPECT_EQ(gw.clock.steady_now() - before, std::chrono::seconds(20));
}

TEST(ChatPath, AnEchoedUpstreamKeyIsLoggedAndStoredOnlyMasked) {
    OpenAiGateway gw;
    // The scripted error text spells out this same key; change both together, or the masking
    // checks below would pass without testing anything.
    const std::string key = "sk-echoed-pool-key-123456";
    gw.add_pool("p1", key);
    gw.g.upstream.push(
        ScriptedResponse::json(401, R"({"error":{"message":"Incorrect API key provided: sk-echoed-pool-key-123456"}})"));
    vlog::CaptureSink capture;
    auto a = gw.post("/v1/chat/completions", R"({"model":"x","messages":[]})");
    EXPECT_EQ(a.status, 200);
    // Shows that the key the upstream echoes is the one the gateway really sent.
    EXPECT_EQ(gw.g.upstream.last_request()->headers.get_or("authorization", ""), "Bearer " + key);
    auto failed = capture.find(vlog::Level::Warn, "provider returned error");
    ASSERT_EQ(failed.size(), 1u);
    const auto* body = failed.front().field("body");
    ASSERT_NE(body, nullptr);
    // get_if gives null when the field holds another type, so the next line reports a failure
    // instead of the test throwing.
    const auto* text = std::get_if<std::string>(body);
    ASSERT_NE(text, nullptr);
    // Both checks are needed: a body that was dropped or emptied would also lack the key, but it
    // would not contain the masked form.
    EXPECT_EQ(text->find(key), std::string::npos) << *text;
    EXPECT_NE(text->find(vorn::core::text::mask_api_key(key)), std::string::npos) << *text;
    // The key's last error, shown on the pages, is masked too.
    auto pools = gw::key_pools_snapshot(gw.g.state);
    // This is a reference into the local snapshot, so `pools` has to outlive it.
    const auto& last_error = pools.pools.at(0).keys.at(0).usage.last_error;
    ASSERT_TRUE(last_error.has_value());
    EXPECT_EQ(last_error->find(key), std::string::npos) << *last_error;
}

TEST(ChatPath, ServerErrorsAreWaitedOutWithinTheRequest) {
    OpenAiGateway gw;
    // The answers are taken in order: two 503s, then the 200. That makes three calls with a wait
    // of 2000 ms after each failure.
    gw.g.upstream.push(ScriptedResponse::json(503, R"({"error":"busy"})"));
    gw.g.upstream.push(ScriptedResponse::json(503, R"({"error":"busy"})"));
    gw.g.upstream.push(ScriptedResponse::json(200, vorn::test::chat_json("up-model", "done")));
    vlog::CaptureSink capture;
    auto a = gw.post("/v1/chat/completions", R"({"model":"x","messages":[]})");
    EXPECT_EQ(vorn::test::json_of(a.body).pointer("/choices/0/message/content")->as_string(), "done");
    EXPECT_EQ(gw.g.upstream.request_count(), 3u);
    auto waits = capture.find(vlog::Level::Info, "上游失败，同一次请求内等待后重试");
    ASSERT_EQ(waits.size(), 2u);
    EXPECT_EQ(with_field(waits, "wait_ms", std::uint64_t{2000}).size(), 2u);
    // The same failure twice: logged once, the repeat summed up when the request ends.
    EXPECT_EQ(capture.find(vlog::Level::Warn, "provider returned error").size(), 1u);
    auto repeated = capture.find(vlog::Level::Warn, "同一次请求内重复的上游失败");
    ASSERT_EQ(repeated.size(), 1u);
    EXPECT_EQ(with_field(repeated, "failure", std::string("provider returned error")).size(), 1u);
    // Two failures came in: the first has its own line, so the summary counts just the one after
    // it.
    EXPECT_EQ(with_field(repeated, "repeats", std::uint64_t{1}).size(), 1u);
    EXPECT_EQ(capture.find(vlog::Level::Info, "inbound request ok").size(), 1u);
    // A server error starts no cooldown.
    EXPECT_TRUE(gw.g.state->upstream.cooldowns.read().empty());
}

TEST(ChatPath, MaxTokensFillFollowsTheClient) {
    // An empty `expected` means that the upstream body must have no max_tokens field at all, which
    // is not the same as zero.
    struct Case {
        std::string user_agent;
        std::string body;
        std::optional<std::uint64_t> expected;
    };
    // The fill of 32768 goes to "codex" in any letter case, alone or followed by a space.
    // "codex/1.0" and "codex_cli_rs/0.40.0" start with the same letters and get none, and a
    // client's own value of 100 stands.
    const std::vector<Case> cases = {
        {"codex", R"({"messages":[]})", 32768},
        {"CODEX (linux)", R"({"messages":[]})", 32768},
        {"codex_cli_rs/0.40.0 (Ubuntu 24.04; x86_64) xterm", R"({"messages":[]})", std::nullopt},
        {"codex/1.0", R"({"messages":[]})", std::nullopt},
        {"my-cli/1.0", R"({"messages":[]})", std::nullopt},
        {"codex", R"({"max_tokens":100,"messages":[]})", 100},
    };
    OpenAiGateway gw;
    for (const auto& c : cases) {
        // All six cases share one gateway, so each queues its own answer and then reads the latest
        // recorded request.
        gw.g.upstream.push(ScriptedResponse::json(200, vorn::test::chat_json("up-model", "ok")));
        gw.post("/v1/chat/completions", c.body, {{"user-agent", c.user_agent}});
        auto body = vorn::test::json_of(gw.g.upstream.last_request()->body);
        const json::Value* max = body.find("max_tokens");
        if (c.expected) {
            ASSERT_NE(max, nullptr) << c.user_agent;
            EXPECT_EQ(max->as_u64(), c.expected) << c.user_agent;
        } else {
            EXPECT_EQ(max, nullptr) << c.user_agent;
        }
    }
}

TEST(ChatPath, ToolRequestsWithoutToolCalls) {
    const std::string req =
        R"({"model":"x","messages":[],"tools":[{"type":"function","function":{"name":"run","parameters":{}}}]})";
    // `expected_calls` counts the first call too. With the retry off there is 1 call; on with no
    // extra there are 2; on with an extra of 9 a plain sum would give 11, but the calls stop at 6.
    struct Case {
        bool retry_enabled;
        std::uint32_t extra;
        std::size_t expected_calls;
    };
    for (const Case c : {Case{false, 0, 1}, Case{true, 0, 2}, Case{true, 9, 6}}) {
        // Each case builds a new gateway, so the upstream's request count starts from zero and can
        // be compared directly.
        OpenAiGateway gw([&](OpenAiGateway&, vorn::routing::AppConfig& cfg) {
            cfg.providers[0].tool_text_retry_enabled = c.retry_enabled;
            cfg.providers[0].tool_text_retry_extra = c.extra;
        });
        gw.g.upstream.push(ScriptedResponse::json(200, vorn::test::chat_json("up-model", "just text")).repeating());
        vlog::CaptureSink capture;
        auto a = gw.post("/v1/chat/completions", req);
        // Running out of tries is not an error for the client: it gets the model's plain text.
        EXPECT_EQ(vorn::test::json_of(a.body).pointer("/choices/0/message/content")->as_string(), "just text");
        EXPECT_EQ(gw.g.upstream.request_count(), c.expected_calls);
        // The closing line is logged once in each case, even with the retry off, while the "ask
        // again" line comes once per repeat: 0, 1 and 5 times.
        EXPECT_EQ(capture.find(vlog::Level::Warn, "多次未返回工具调用，交回文本").size(), 1u);
        EXPECT_EQ(capture.find(vlog::Level::Warn, "当前模型未返回工具调用，再要一次").size(), c.expected_calls - 1);
        EXPECT_EQ(capture.find(vlog::Level::Info, "proxying request").size(), c.expected_calls);
    }
}

TEST(ChatPath, StreamedToolCallIsReplayedWhole) {
    OpenAiGateway gw;
    // The event ends are separate ordinary literals because \n inside a raw string would be two
    // characters, and SSE needs a real blank line to close an event.
    std::vector<StreamPiece> pieces = {
        {std::chrono::milliseconds(0), R"(data: {"choices":[{"delta":{"content":"let me"},"index":0}],"model":"up-model"})" "\n\n"},
        {std::chrono::milliseconds(20),
         R"(data: {"choices":[{"delta":{"tool_calls":[{"id":"c1","index":0,"function":{"name":"run","arguments":"{}"}}]},"index":0}],"model":"up-model"})" "\n\n"},
        {std::chrono::milliseconds(0), "data: [DONE]\n\n"},
    };
    gw.g.upstream.push(ScriptedResponse::sse(pieces));
    auto a = gw.post("/v1/chat/completions",
                     R"({"model":"x","stream":true,"messages":[],"tools":[{"type":"function","function":{"name":"run"}}]})");
    auto events = vorn::test::sse_payloads(a.body);
    // Text comes first and the tool call 20 ms later. The client must get both, in that order, and
    // not just the event with the call.
    ASSERT_EQ(events.size(), 2u) << a.body;
    EXPECT_EQ(events[0].pointer("/choices/0/delta/content")->as_string(), "let me");
    EXPECT_EQ(events[1].pointer("/choices/0/delta/tool_calls/0/function/name")->as_string(), "run");
    EXPECT_EQ(events[1].find("model")->as_string(), "x");
    // Text ahead of a tool call does not count as a missing call, so the model is not asked a
    // second time.
    EXPECT_EQ(gw.g.upstream.request_count(), 1u);
}

TEST(ChatPath, NoCandidatesGiveTheUnavailableNotice) {
    OpenAiGateway gw([](OpenAiGateway&, vorn::routing::AppConfig& cfg) { cfg.providers.clear(); });
    vlog::CaptureSink capture;
    auto a = gw.post("/v1/chat/completions", R"({"stream":true})");
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.headers.get_or("content-type", ""), "text/event-stream; charset=utf-8");
    EXPECT_NE(a.body.find(gw::notice_text(gw::NoticeKind::UpstreamDown)), std::string::npos);
    // The request names no model, so the notice carries this fallback name instead of echoing one.
    EXPECT_NE(a.body.find(R"("model":"orvel")"), std::string::npos);
    EXPECT_EQ(gw.g.upstream.request_count(), 0u);
    // The wrappers log the error's own text, on one line.
    auto chat = capture.find(vlog::Level::Warn, "chat 上游失败，改为会话内提示");
    ASSERT_EQ(chat.size(), 1u);
    EXPECT_EQ(with_field(chat, "error", std::string("没有可用模型配置")).size(), 1u);

    // The same empty setup on the responses path: the notice text is the same, but a different
    // wrapper logs it, under its own message.
    auto b = gw.post("/v1/responses", R"({"model":"m"})");
    EXPECT_NE(b.body.find(gw::notice_text(gw::NoticeKind::UpstreamDown)), std::string::npos);
    auto codex = capture.find(vlog::Level::Warn, "codex responses 上游失败，改为会话内提示");
    ASSERT_EQ(codex.size(), 1u);
    EXPECT_EQ(with_field(codex, "error", std::string("没有可用模型配置")).size(), 1u);
}

// A body that opens as JSON but that the reader refuses (a number out of range, at any depth; a
// cut text) is sent nowhere, on every path; the chat path answers with the notice the messages
// path gives a body it cannot read. A number that only underflows reads as zero and goes.
TEST(ChatPath, ABodyTheReaderRefusesNeverReachesTheUpstream) {
    OpenAiGateway gw;
    // An answer stands ready, so a body sent on by mistake would succeed and show up in the
    // request count.
    gw.g.upstream.push(ScriptedResponse::json(200, vorn::test::chat_json("up-model", "hi")).repeating());
    // The fragment has no commas of its own; the cases that splice it in supply them on both
    // sides.
    const std::string messages = R"("messages":[{"role":"user","content":"q"}])";
    struct Case {
        std::string path;
        std::string body;
    };
    // A double ends near 1.8e308, so 1e400, -1E+309 and 1e999 are all out of range, the last one
    // nested inside a message. The fourth body is cut off in its messages array and has white
    // space before its brace, which must not make it pass as non-JSON.
    const Case cases[] = {
        {"/v1/chat/completions", R"({"model":"x",)" + messages + R"(,"n":1e400})"},
        {"/v1/chat/completions", R"({"model":"x","stream":true,)" + messages + R"(,"n":-1E+309})"},
        {"/v1/chat/completions", R"({"model":"x","messages":[{"role":"user","content":"q","w":[1e999]}]})"},
        {"/v1/chat/completions", " \n" R"({"model":"x","messages":[)"},
        {"/v1/responses", R"({"model":"x","input":"q","n":1e400})"},
        {"/v1/messages", R"({"model":"x","max_tokens":8,)" + messages + R"(,"n":1e400})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path + " " + c.body);
        auto a = gw.post(c.path, c.body);
        EXPECT_EQ(a.status, 200);
        // The wording is checked for the chat path; for the other two paths the test checks the
        // status and that nothing was sent.
        if (c.path == "/v1/chat/completions") {
            // The notice says the request is not readable JSON, not that an upstream refused it.
            EXPECT_NE(a.body.find(gw::notice_text(gw::NoticeKind::UnreadableJson)), std::string::npos) << a.body;
            EXPECT_EQ(a.body.find("上游拒绝"), std::string::npos) << a.body;
        }
    }
    EXPECT_EQ(gw.g.upstream.request_count(), 0u);

    // 1e-400 lies below the smallest positive double, about 4.9e-324, so it underflows to zero
    // instead of being refused.
    auto tiny = gw.post("/v1/chat/completions", R"({"model":"x",)" + messages + R"(,"n":1e-400})");
    EXPECT_EQ(tiny.status, 200);
    ASSERT_EQ(gw.g.upstream.request_count(), 1u);
    // The number goes out in the client's own spelling, not as the zero it was read as.
    EXPECT_NE(gw.g.upstream.last_request()->body.find(R"("n":1e-400)"), std::string::npos)
        << gw.g.upstream.last_request()->body;
}

TEST(OpenAiHandler, PathChoice) {
    struct Case {
        std::string_view path;
        bool responses;
    };
    // The path comes without its leading slash and matches as a whole segment: "v1/responses"
    // alone or followed by a slash, but not "v1/responsesx". The match is case-sensitive.
    for (auto c : {Case{"v1/responses", true}, Case{"v1/responses/resp_1", true}, Case{"v1/responsesx", false},
                   Case{"v1/chat/completions", false}, Case{"", false}, Case{"V1/responses", false}})
        EXPECT_EQ(gw::is_responses_path(c.path), c.responses) << c.path;
    // Only the boolean true asks for a stream. The string "true" does not, and a body that cannot
    // be parsed gives false.
    EXPECT_TRUE(gw::request_wants_stream(R"({"stream":true})"));
    EXPECT_FALSE(gw::request_wants_stream(R"({"stream":"true"})"));
    EXPECT_FALSE(gw::request_wants_stream("not json"));
}

TEST(OpenAiHandler, InboundDetails) {
    // The rules text serves as a marker: finding it in an upstream body tells whether the gateway
    // added the workspace rules to that request.
    OpenAiGateway gw([](OpenAiGateway&, vorn::routing::AppConfig& cfg) {
        cfg.workspace_rules.enabled = true;
        cfg.workspace_rules.rules_text = "Use tabs.";
    });
    gw.g.upstream.push(ScriptedResponse::json(200, vorn::test::chat_json("up-model", "a")).repeating());
    vlog::CaptureSink capture;

    // Two leading slashes, a GET, a client key: the method is passed on, the key counted.
    auto keys = vorn::gateway::client_keys_snapshot(gw.g.state);
    // Stops the test before keys[0] is read from an empty list.
    ASSERT_FALSE(keys.keys.empty());
    const std::string client_key = keys.keys[0].key;
    gw.g.send("GET", "//v1/chat/completions", {{"x-api-key", client_key}, {"user-agent", "tool/2"}}, R"({"messages":[]})");
    auto seen = gw.g.upstream.last_request().value();
    EXPECT_EQ(seen.method, "GET");
    // Both leading slashes are dropped on the way in: the log shows the path with none, and the
    // upstream target gets exactly one.
    EXPECT_EQ(seen.target, "/v1/chat/completions");
    EXPECT_NE(seen.body.find("Use tabs."), std::string::npos);
    auto inbound = capture.find(vlog::Level::Info, "inbound openai-compatible request");
    ASSERT_EQ(inbound.size(), 1u);
    EXPECT_EQ(with_field(inbound, "path", std::string("v1/chat/completions")).size(), 1u);
    EXPECT_EQ(capture.find(vlog::Level::Info, "inbound client key matched").size(), 1u);
    // A new snapshot is taken because `keys` dates from before the request and does not show its
    // use.
    EXPECT_EQ(vorn::gateway::client_keys_snapshot(gw.g.state).keys[0].usage.request_count, 1u);
    EXPECT_TRUE(gw.g.state->stores.client_keys_dirty.load());

    // The agent chat's own requests keep their body; a non-JSON body goes as it is.
    gw.post("/v1/chat/completions", R"({"messages":[]})", {{"x-vorn-client", "Me"}});
    EXPECT_EQ(gw.g.upstream.last_request()->body.find("Use tabs."), std::string::npos);
    auto plain = gw.post("/v1/chat/completions", "not json");
    // Unlike a cut JSON text, which is stopped, a body that does not open as JSON is passed on
    // byte for byte, so no rules are added to it.
    EXPECT_EQ(gw.g.upstream.last_request()->body, "not json");
    // No stream flag can be read from such a body, so the answer takes the plain JSON form.
    EXPECT_EQ(plain.headers.get_or("content-type", ""), "application/json");
    // The count drops when the answer's last write is done, a moment after the client has it.
    EXPECT_TRUE(vorn::test::eventually([&] { return gw.g.state->records.active_requests.load() == 0; }))
        << gw.g.state->records.active_requests.load();
}

}  // namespace
