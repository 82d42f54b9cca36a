// The model-rewrite relay over event streams and JSON answers, errors mid-relay, the replay of
// peeked chunks and the relay of a real upstream answer.
#include <gtest/gtest.h>

#include "adapters/common/token_estimate.hpp"
#include "core/http/client.hpp"
#include "core/json/parse.hpp"
#include "core/json/write.hpp"
#include "core/log/capture.hpp"
#include "gateway/accounting/relay.hpp"
#include "gateway/support/relay_support.hpp"
#include "support/fake_upstream.hpp"

namespace gw = vorn::gateway;
namespace t = vorn::test;
namespace http = vorn::core::http;

namespace {

class RelayTest : public ::testing::Test {
protected:
    void SetUp() override { rt.start(); }
    gw::UsageAccountPtr account() { return gw::make_usage_account(gw::AccountingInputs{}); }

    vorn::core::Runtime rt{2};
};

// The events of a chat stream and their rewritten forms, with line ending `nl`.
struct Framing {
    const char* name;
    std::string nl;
};

std::vector<std::string> upstream_events(const std::string& nl) {
    return {
        "data: {\"id\":\"c1\",\"model\":\"upstream-x\",\"choices\":[{\"delta\":{\"content\":\"你好\"},\"index\":0}]}" + nl + nl,
        ": keep" + nl + nl,
        "event: note" + nl + "data: {\"model\":\"upstream-x\",\"b\":2,\"a\":1}" + nl + nl,
        "data: {\"no_model\":true}" + nl + nl,
        "data: [DONE]" + nl + nl,
    };
}

std::vector<std::string> client_events(const std::string& nl) {
    return {
        "data: {\"choices\":[{\"delta\":{\"content\":\"你好\"},\"index\":0}],\"id\":\"c1\",\"model\":\"mine\"}" + nl + nl,
        ": keep" + nl + nl,
        "event: note" + nl + "data: {\"a\":1,\"b\":2,\"model\":\"mine\"}" + nl + nl,
        "data: {\"no_model\":true}" + nl + nl,
        "data: [DONE]" + nl + nl,
    };
}

std::string join(const std::vector<std::string>& v) {
    std::string s;
    for (const auto& x : v) s += x;
    return s;
}

TEST_F(RelayTest, EventStreamSplitAnywhereComesOutEventByEventWithTheClientsModel) {
    for (const Framing& f : {Framing{"LF", "\n"}, Framing{"CRLF", "\r\n"}, Framing{"CR", "\r"}}) {
        const std::string in = join(upstream_events(f.nl));
        const std::vector<std::string> events = client_events(f.nl);
        const std::string expected = join(events);
        // Every split into two chunks.
        for (std::size_t cut = 0; cut <= in.size(); ++cut) {
            auto relay = gw::model_rewrite_relay(t::chunked({in.substr(0, cut), in.substr(cut)}), account(), "mine");
            auto out = t::drain(rt, *relay);
            ASSERT_FALSE(out.error);
            ASSERT_EQ(out.joined(), expected) << f.name << " cut " << cut;
        }
        // Byte by byte: each event comes out on its own, as soon as its blank line is complete
        // (a final CR waits for the next byte, which might be its LF).
        std::vector<std::string> bytes;
        for (char c : in) bytes.emplace_back(1, c);
        auto relay = gw::model_rewrite_relay(t::chunked(bytes), account(), "mine");
        auto out = t::drain(rt, *relay);
        ASSERT_FALSE(out.error);
        EXPECT_EQ(out.chunks, events) << f.name;
    }
}

// Events one after another of one shape (a stream's usual case), and ones that break it (an
// escape, another model, a usage member, a comment): every data line comes out as the parse and
// sorted write give it with the client's model, and the usage is counted (without it, the
// estimate logged is that of the bytes sent), however the stream is cut into chunks.
TEST_F(RelayTest, EventsOfOneShapeComeOutAsTheParseWritesThem) {
    const std::string head = R"({"id":"c","object":"chunk","created":1,"model":"up","choices":[{"index":0,"delta":{"content":")";
    const std::string tail = R"("},"finish_reason":null}]})";
    const std::vector<std::string> payloads = {
        head + "a" + tail,
        head + "bb" + tail,
        head + tail,
        head + "\xe4\xbd\xa0" + tail,
        head + R"(q\"uote\u00e9)" + tail,
        head + "c" + tail,
        R"({"id":"c","object":"chunk","created":1,"model":"other","choices":[{"index":0,"delta":{"content":"d"},"finish_reason":null}]})",
        head + "e" + tail,
        R"({"id":"c","object":"chunk","created":1,"model":"up","choices":[{"index":0,"delta":{"content":"f"},"finish_reason":null}],"usage":{"prompt_tokens":3,"completion_tokens":7}})",
        head + "g" + tail,
        head + "h" + tail,
    };
    for (const bool with_usage : {true, false}) {
        std::string in;
        std::string expected;
        for (std::size_t k = 0; k < payloads.size(); ++k) {
            if (!with_usage && payloads[k].find("usage") != std::string::npos) continue;
            // One event ends its line with CR LF and the event with LF.
            const std::string ends = k == 5 ? "\r\n\n" : "\n\n";
            in += "data: " + payloads[k] + ends;
            auto doc = vorn::core::json::parse(payloads[k]);
            ASSERT_TRUE(doc.has_value()) << payloads[k];
            *doc->find("model") = vorn::core::json::Value("mine");
            expected += "data: " + vorn::core::json::write(*doc, vorn::core::json::Style::Sorted) + ends;
            if (k == 2) {
                in += ": keep\n\n";
                expected += ": keep\n\n";
            }
        }
        in += "data: [DONE]\n\n";
        expected += "data: [DONE]\n\n";
        for (const std::size_t size : {in.size(), std::size_t{97}, std::size_t{7}, std::size_t{1}}) {
            std::vector<std::string> chunks;
            for (std::size_t at = 0; at < in.size(); at += size) chunks.push_back(in.substr(at, size));
            vorn::core::log::CaptureSink sink;
            auto acc = account();
            auto relay = gw::model_rewrite_relay(t::chunked(chunks), acc, "mine");
            auto out = t::drain(rt, *relay);
            ASSERT_FALSE(out.error);
            EXPECT_EQ(out.joined(), expected) << size;
            auto missing = sink.find(vorn::core::log::Level::Info, "usage missing, not counted; estimated value is log-only");
            if (with_usage) {
                EXPECT_EQ(acc->counted(), (gw::UsageInfo{3, 7, false})) << size;
                EXPECT_TRUE(missing.empty());
            } else {
                ASSERT_EQ(missing.size(), 1u);
                EXPECT_EQ(std::get<std::uint64_t>(*missing[0].field("estimated_output_tokens")),
                          vorn::adapters::common::estimate_text_tokens(expected))
                    << size;
            }
        }
    }
}

// Whether the relay says its end comes next, chunk by chunk, over an inner body that knows its
// own end and over one that does not; the chunks are the same either way.
TEST_F(RelayTest, TheEndIsAnnouncedWithTheLastChunkOnlyWhenNothingIsHeldBack) {
    const struct {
        const char* name;
        std::vector<std::string> chunks;
        std::vector<bool> at_end;  // after each chunk the relay hands out, over a body that knows its end
        bool held;                 // the last chunk is what was held back to the end
    } cases[] = {
        {"events all complete", {"data: {\"model\":\"x\"}\n\n", "data: [DONE]\n\n"}, {false, true}, false},
        {"two events in the last chunk", {"data: {\"model\":\"x\"}\n\ndata: [DONE]\n\n"}, {true}, false},
        {"a last event without its blank line", {"data: {\"model\":\"x\"}\n\n", "data: [DONE]\n"}, {false, true}, true},
        {"an unfinished event behind a complete one", {"data: {\"model\":\"x\"}\n\ndata: [DONE]"}, {false, true}, true},
        {"a last CR that may be a CR LF", {"data: {\"model\":\"x\"}\r\n\r"}, {true}, true},
        {"comment events", {": ping\n\n", ": ping\r\n\r\n"}, {false, true}, false},
        {"a JSON answer", {" {\"model\":", "\"x\"}"}, {true}, true},
        {"blank bytes only", {"\n", "\r\n"}, {true}, true},
    };
    auto walk = [&](gw::BodyStream& relay, std::vector<std::string>& chunks, std::vector<bool>& ends) {
        for (;;) {
            auto item = rt.block_on(relay.next());
            ASSERT_TRUE(item);
            if (!*item) return;
            chunks.push_back(**item);
            const bool end_next = relay.at_end();
            ends.push_back(end_next);
            if (!end_next) continue;
            auto after = rt.block_on(relay.next());  // announced: the end, at once
            ASSERT_TRUE(after);
            ASSERT_FALSE(*after);
            return;
        }
    };
    for (const auto& c : cases) {
        std::vector<std::string> known_chunks, unknown_chunks;
        std::vector<bool> known_ends, unknown_ends;
        auto known = gw::model_rewrite_relay(gw::chunks_body(c.chunks), account(), "mine");
        walk(*known, known_chunks, known_ends);
        auto unknown = gw::model_rewrite_relay(t::chunked(c.chunks), account(), "mine");
        walk(*unknown, unknown_chunks, unknown_ends);
        EXPECT_EQ(known_chunks, unknown_chunks) << c.name;
        EXPECT_EQ(known_ends, c.at_end) << c.name;
        // Over a body that cannot tell, the end is known only once it has been read: with a
        // last chunk held back to it.
        ASSERT_FALSE(unknown_ends.empty()) << c.name;
        EXPECT_EQ(unknown_ends.back(), c.held) << c.name;
        for (std::size_t i = 0; i + 1 < unknown_ends.size(); ++i) EXPECT_FALSE(unknown_ends[i]) << c.name << " " << i;
    }
}

TEST_F(RelayTest, JsonAnswerInThreeChunksComesOutOnceRewrittenWithSortedKeys) {
    auto relay = gw::model_rewrite_relay(
        t::chunked({"  {\"model\":\"upstream-x\",\"id\":\"c", "1\",\"choices\":[{\"message\":{\"role\":\"assistant\",",
                    "\"content\":\"hi\"},\"index\":0}],\"created\":1}\n"}),
        account(), "mine");
    auto out = t::drain(rt, *relay);
    ASSERT_FALSE(out.error);
    ASSERT_EQ(out.chunks.size(), 1u);
    EXPECT_EQ(out.chunks[0],
              R"({"choices":[{"index":0,"message":{"content":"hi","role":"assistant"}}],"created":1,"id":"c1","model":"mine"})");

    // A document that does not parse comes back as it was; an empty body gives nothing.
    auto broken = gw::model_rewrite_relay(t::chunked({"{\"model\":", "\"x\""}), account(), "mine");
    EXPECT_EQ(t::drain(rt, *broken).chunks, std::vector<std::string>{"{\"model\":\"x\""});
    auto empty = gw::model_rewrite_relay(t::chunked({}), account(), "mine");
    EXPECT_TRUE(t::drain(rt, *empty).chunks.empty());
}

TEST_F(RelayTest, UpstreamErrorMidStreamPassesTheEventsDoneThenFailsTheAnswer) {
    auto state = t::usage_state(rt);
    gw::AccountingInputs in;
    in.state = state;
    in.key = gw::KeyIdentity{std::string(t::pool_provider), std::string(t::pool_key)};
    int failures = 0;
    in.on_failure = [&](const http::ClientError& e) {
        ++failures;
        EXPECT_EQ(e.kind, http::ErrorKind::Timeout);
    };
    auto acc = gw::make_usage_account(in);
    auto relay = gw::model_rewrite_relay(
        t::scripted({std::string("data: {\"model\":\"x\"}\n\ndata: {\"par"),
                     http::ClientError{http::ErrorKind::Timeout, "no body bytes for 300 s"}}),
        acc, "mine");
    auto out = t::drain(rt, *relay);
    EXPECT_EQ(out.joined(), "data: {\"model\":\"mine\"}\n\n");
    ASSERT_TRUE(out.error);
    EXPECT_EQ(failures, 1);
    EXPECT_TRUE(acc->failed());
    EXPECT_EQ(t::pool_last_error(state), "no body bytes for 300 s");
    // After the error the relay has ended.
    auto again = rt.block_on(relay->next());
    ASSERT_TRUE(again);
    EXPECT_FALSE(*again);
}

TEST_F(RelayTest, AnEventBeyondTheCapFailsTheStream) {
    std::string big = "data: " + std::string(vorn::core::http::sse_default_limit, 'a');
    auto relay = gw::model_rewrite_relay(t::chunked({big, "\n\n"}), account(), "mine");
    auto out = t::drain(rt, *relay);
    ASSERT_TRUE(out.error);
    EXPECT_EQ(out.error->kind, http::ErrorKind::Body);
}

// A stream that breaks off (an event beyond the cap, a silence, a cut) ends with the notice of
// its format after what was sent, an event left open closed first; the client going away ends
// it with nothing more; a stream that ends well is left alone.
TEST_F(RelayTest, AStreamThatBreaksOffEndsWithTheNoticeOfItsFormat) {
    using Steps = std::vector<t::ScriptedBody::Step>;
    const http::ClientError silent{http::ErrorKind::Timeout, "no body bytes"};
    http::ClientError gone{http::ErrorKind::Other, "cancelled"};
    gone.cancelled = true;
    const std::string chat_notice = gw::notice_after_break(gw::ClientFormat::ChatCompletions, "mine",
                                                           gw::NoticeKind::UpstreamDown);
    const std::string messages_notice =
        gw::notice_after_break(gw::ClientFormat::Messages, "mine", gw::NoticeKind::UpstreamDown);
    struct Case {
        const char* name;
        gw::ClientFormat format;
        Steps steps;
        std::string out;
        bool error = false;
    };
    const Case cases[] = {
        {"after a whole event", gw::ClientFormat::ChatCompletions, {std::string("data: {}\n\n"), silent},
         "data: {}\n\n" + chat_notice},
        {"inside an event", gw::ClientFormat::Messages, {std::string("data: {\"a\""), silent},
         "data: {\"a\"\n\n" + messages_notice},
        {"after a line of an event", gw::ClientFormat::Messages, {std::string("event: x\r\n"), silent},
         "event: x\r\n\n" + messages_notice},
        {"before any byte", gw::ClientFormat::ChatCompletions, {silent}, chat_notice},
        {"the client went away", gw::ClientFormat::ChatCompletions, {std::string("data: {}\n\n"), gone},
         "data: {}\n\n", true},
        {"a stream that ends well", gw::ClientFormat::ChatCompletions, {std::string("data: [DONE]\n\n")},
         "data: [DONE]\n\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto body = gw::ending_on_break(t::scripted(c.steps), c.format, "mine");
        auto out = t::drain(rt, *body);
        EXPECT_EQ(out.joined(), c.out);
        EXPECT_EQ(out.error.has_value(), c.error);
    }
    // The relay's own break, an event beyond the cap, ends so too.
    std::string big = "data: " + std::string(vorn::core::http::sse_default_limit, 'a');
    auto relayed = gw::ending_on_break(gw::model_rewrite_relay(t::chunked({"data: {}\n\n", big, "\n\n"}), account(), "mine"),
                                       gw::ClientFormat::ChatCompletions, "mine");
    auto out = t::drain(rt, *relayed);
    EXPECT_FALSE(out.error);
    EXPECT_EQ(out.joined(), "data: {}\n\n" + chat_notice);
}

TEST_F(RelayTest, ObserverPassesChunksUnchanged) {
    std::vector<std::string> chunks = {"data: {\"model\":\"x\"", "}\n\n", "data: [DONE]\n\n"};
    auto body = gw::usage_observer_body(t::chunked(chunks), account());
    EXPECT_EQ(t::drain(rt, *body).chunks, chunks);
}

TEST_F(RelayTest, ReplayGivesTheChunksThenTheRest) {
    using Steps = std::vector<t::ScriptedBody::Step>;
    struct Case {
        const char* name;
        std::vector<std::string> chunks;
        std::optional<Steps> rest;
        std::vector<std::string> out;
        int errors;
    };
    const std::vector<Case> cases = {
        {"nothing", {}, std::nullopt, {}, 0},
        {"three and two", {"a", "b", "c"}, Steps{std::string("d"), std::string("e")}, {"a", "b", "c", "d", "e"}, 0},
        {"an error in the rest, then more", {"a"},
         Steps{http::ClientError{http::ErrorKind::Body, "x"}, std::string("b")}, {"a", "b"}, 1},
    };
    for (const Case& c : cases) {
        gw::ReplayStream replay(c.chunks, c.rest ? t::scripted(*c.rest) : nullptr);
        std::vector<std::string> got;
        int errors = 0;
        for (;;) {
            auto item = rt.block_on(replay.next());
            if (!item) {
                ++errors;
                continue;
            }
            if (!*item) break;
            got.push_back(**item);
        }
        EXPECT_EQ(got, c.out) << c.name;
        EXPECT_EQ(errors, c.errors) << c.name;
        auto after = rt.block_on(replay.next());
        ASSERT_TRUE(after) << c.name;
        EXPECT_FALSE(*after) << c.name;
    }
}

TEST_F(RelayTest, UpstreamAnswerKeepsHeadersButTheLength) {
    t::FakeUpstream upstream(rt);
    upstream.push(t::ScriptedResponse::json(201, R"({"model":"up","x":1})").header("X-Up", "1").header("X-Up", "2"));
    http::Client client(rt);
    auto answer = rt.block_on([&]() -> boost::asio::awaitable<gw::ProxyAnswer> {
        http::ClientRequest req;
        req.url = upstream.url("/v1/chat/completions");
        auto stream = co_await client.send(std::move(req));
        co_return gw::relay_upstream_answer(std::move(*stream), gw::make_usage_account({}), "mine");
    }());
    EXPECT_EQ(answer.status, 201);
    EXPECT_FALSE(answer.headers.contains("content-length"));
    EXPECT_EQ(answer.headers.get_all("x-up"), (std::vector<std::string_view>{"1", "2"}));
    EXPECT_EQ(t::drain(rt, *answer.body).joined(), R"({"model":"mine","x":1})");
}

}  // namespace
