// The keep-alive answer: keep-alive texts on a fake clock, forwarding of the answer's body,
// aborts mid-forward, and — through a real server — the bytes on the wire whether the head
// waits for the answer or goes first, an idle upstream mid-relay, a client that goes away while
// the path waits, and the in-flight counter.
#include <gtest/gtest.h>

#include <thread>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <mutex>
#include <optional>

#include "core/http/client.hpp"
#include "core/http/server.hpp"
#include "core/runtime.hpp"
#include "core/time/clock.hpp"
#include "gateway/accounting/keepalive.hpp"
#include "gateway/accounting/relay.hpp"
#include "gateway/support/relay_support.hpp"
#include "support/fake_upstream.hpp"
#include "support/raw_http.hpp"

namespace gw = vorn::gateway;
namespace t = vorn::test;
namespace http = vorn::core::http;
namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

// Collects what the keep-alive answer writes. Made `cancelling`, it cancels the producer as the
// server's writer does (see produce()); else the producer must keep its work under a
// cancellation of its own.
class RecordingWriter final : public http::BodyWriter {
public:
    // Cancelling or not decides which of the two ways of stopping the entry operation a test
    // exercises: through the writer's signal, or by a signal the producer holds itself.
    explicit RecordingWriter(bool cancelling = false) : cancelling_(cancelling) {}
    asio::awaitable<bool> write(std::string_view bytes) override {
        // A closed writer answers false and records nothing, which is how the producer learns that
        // the client is gone.
        if (!open) co_return false;
        // An empty write succeeds but leaves no entry, so the expected lists hold only texts with
        // bytes in them.
        if (!bytes.empty()) writes.emplace_back(bytes);
        co_return true;
    }
    void abort() override { aborted = true; }
    [[nodiscard]] bool failed() const override { return !open; }
    [[nodiscard]] bool cancels_producer() const override { return cancelling_; }
    // Reaches the body only when produce() has bound it to this signal's slot; with no handler in
    // the slot, emitting does nothing.
    void cancel_producer() override { producer.emit(asio::cancellation_type::terminal); }

    std::vector<std::string> writes;
    bool open = true;
    bool aborted = false;
    // The signal has to outlive the coroutine bound to its slot. It does, since the writer lives
    // in the test's frame and block_on returns only once the body has ended.
    asio::cancellation_signal producer;

private:
    bool cancelling_;
};

// Runs a body producer to its end on `rt`; with a cancelling writer, under the writer's signal.
void produce(vorn::core::Runtime& rt, asio::awaitable<void> body, RecordingWriter& writer) {
    // Without a cancelling writer the body runs with no slot bound to it, so cancel_producer()
    // would have no effect here.
    if (!writer.cancels_producer()) {
        rt.block_on(std::move(body));
        return;
    }
    rt.block_on([&]() -> asio::awaitable<void> {
        // The body is spawned on the executor already in use, so it stays on the same thread, and
        // with the writer's slot bound to it, so that cancel_producer() called from inside the
        // body cancels the body itself.
        co_await asio::co_spawn(co_await asio::this_coro::executor, std::move(body),
                                asio::bind_cancellation_slot(writer.producer.slot(), asio::use_awaitable));
    }());
}

// Keep-alive waits on a manual clock. The entry operations below move the clock one second at
// a time, each time after the keep-alive has re-armed its wait, so the run is deterministic.
class FakeTimeline final : public gw::KeepaliveTimer {
public:
    // The deadline is reckoned on the manual clock, while the loop polls it with short real
    // sleeps. Publishing the deadline first is what lets settled() report the wait and the entry
    // operation move the clock.
    asio::awaitable<void> wait(std::chrono::milliseconds interval) override {
        const auto deadline = clock.steady_now() + interval;
        set(deadline);
        // Clears the deadline however the wait ends, also when it is cancelled. After a 14 s entry
        // the deadline still lies 1 s ahead; left in place, it would look like an armed wait to
        // the next run, whose entry would then move the clock too early.
        struct Disarm {
            FakeTimeline& t;
            ~Disarm() { t.clear(); }
        } disarm{*this};
        while (clock.steady_now() < deadline) co_await vorn::core::sleep_for(1ms);
    }

    // A wait is armed and not yet due.
    bool settled() {
        std::lock_guard lock(mutex_);
        // The comparison is strict: at the very deadline the wait is due, not settled. With a
        // deadline at 15 s the entry stops at 15 s until the keep-alive has woken, written its
        // text and armed the next wait, for 30 s.
        return deadline_ && *deadline_ > clock.steady_now();
    }

    // An entry operation that takes `seconds` of fake time, then answers.
    gw::EntryOperation entry(int seconds, std::string body, std::atomic<bool>* done = nullptr) {
        // Each second needs a settled wait first, except that nothing is awaited after the last
        // one. A 30 s entry thus moves the clock to 30 s and answers in the same go, before the
        // wait due at that moment can poll the clock. With 0 seconds the clock isn't touched and
        // no wait is needed.
        return [this, seconds, body, done]() -> asio::awaitable<gw::ProxyAnswer> {
            for (int s = 0; s < seconds; ++s) {
                while (!settled()) co_await vorn::core::sleep_for(1ms);
                clock.advance(1s);
            }
            // Set only when the operation ran to its end; one cancelled on the way leaves the flag
            // as it was.
            if (done) *done = true;
            gw::ProxyAnswer answer;
            answer.status = 429;  // dropped: only the body reaches the client
            answer.headers.add("content-type", "text/plain");
            answer.body = gw::text_body(body);
            co_return answer;
        };
    }

    // It runs on across the cases of a test and is never set back; that does no harm because
    // deadlines are relative to the time at which a wait begins.
    vorn::core::time::ManualClock clock;

private:
    void set(vorn::core::time::Instant d) {
        std::lock_guard lock(mutex_);
        deadline_ = d;
    }
    void clear() {
        std::lock_guard lock(mutex_);
        deadline_.reset();
    }
    // Guards the deadline, which the wait sets and clears and settled() reads.
    std::mutex mutex_;
    std::optional<vorn::core::time::Instant> deadline_;
};

class KeepaliveTest : public ::testing::Test {
protected:
    void SetUp() override { rt.start(); }

    // Runs one keep-alive answer to its end and returns what was written. Only the timer is
    // replaced, so the interval keeps its default, which the cases below take to be 15 s.
    std::vector<std::string> run(gw::AnswerKind kind, gw::EntryOperation entry, RecordingWriter& writer) {
        gw::KeepaliveOptions options;
        options.timer = timeline;
        produce(rt, gw::run_keepalive(writer, kind, std::move(entry), options), writer);
        return writer.writes;
    }

    // The keep-alive answer's coroutines share their executor: one thread stands in for the
    // server's connection strand.
    vorn::core::Runtime rt{1};
    std::shared_ptr<FakeTimeline> timeline = std::make_shared<FakeTimeline>();
};

TEST_F(KeepaliveTest, KeepAliveTextsWhileTheEntryOperationWorks) {
    struct Case {
        const char* name;
        gw::AnswerKind kind;
        int seconds;
        std::vector<std::string> writes;
    };
    const std::string json = R"({"error":{"message":"slow down"}})";
    // Texts fall due at 15 s, 30 s and 45 s. An answer after 40 s therefore follows two of them,
    // one after 14 s follows none, and one after 30 s follows only the text of 15 s, because the
    // answer wins the tie. The kind chooses the text: a bare newline for JSON, a comment line for
    // events.
    const std::vector<Case> cases = {
        {"40 s, JSON", gw::AnswerKind::Json, 40, {"\n", "\n", json}},
        {"40 s, events", gw::AnswerKind::Events, 40, {": ping\n\n", ": ping\n\n", json}},
        {"under 15 s", gw::AnswerKind::Events, 14, {json}},
        {"a tie at 30 s goes to the answer", gw::AnswerKind::Json, 30, {"\n", json}},
        {"at once", gw::AnswerKind::Json, 0, {json}},
    };
    // Both ways of cancelling must write the same texts and end without an abort.
    for (const bool cancelling : {false, true}) {
        for (const Case& c : cases) {
            RecordingWriter writer(cancelling);
            EXPECT_EQ(run(c.kind, timeline->entry(c.seconds, json), writer), c.writes) << c.name << cancelling;
            EXPECT_FALSE(writer.aborted) << c.name << cancelling;
        }
    }
}

TEST_F(KeepaliveTest, ForwardsOnlyTheBodyAndAbortsOnAnErrorMidForward) {
    RecordingWriter writer;
    auto entry = []() -> asio::awaitable<gw::ProxyAnswer> {
        gw::ProxyAnswer answer;
        // The error stands between chunks on purpose: what came before it must reach the writer,
        // and the step after it must not.
        answer.body = t::scripted({std::string("data: 1\n\n"), std::string("data: 2\n\n"),
                                   http::ClientError{http::ErrorKind::Timeout, "idle"}, std::string("never")});
        co_return answer;
    };
    EXPECT_EQ(run(gw::AnswerKind::Events, entry, writer), (std::vector<std::string>{"data: 1\n\n", "data: 2\n\n"}));
    // The two chunks are already written, so aborting is the only way left to show the client that
    // the body is incomplete.
    EXPECT_TRUE(writer.aborted);
}

TEST_F(KeepaliveTest, AClientGoneDuringKeepAliveDropsTheEntryOperation) {
    for (const bool cancelling : {false, true}) {
        SCOPED_TRACE(cancelling ? "cancelled through the writer" : "by a signal of its own");
        RecordingWriter writer(cancelling);
        // That write falls due at 15 fake seconds, well before the 40 the entry operation needs.
        writer.open = false;  // the first keep-alive write finds the client gone
        std::atomic<bool> done{false};
        run(gw::AnswerKind::Events, timeline->entry(40, "x", &done), writer);
        // run() has returned, so the producer is finished; the flag still being false shows that
        // the operation was dropped at its wait instead of being run to its end.
        EXPECT_FALSE(done.load());
        EXPECT_TRUE(writer.writes.empty());
    }
}

TEST_F(KeepaliveTest, TheInFlightCounterIsReleasedOnceOnEveryPath) {
    auto state = t::usage_state(rt);
    // Makes an entry operation from a list of body steps. The steps are held by value in the inner
    // lambda, so the operation doesn't depend on the arguments of this call.
    auto answer = [](std::vector<t::ScriptedBody::Step> steps) {
        return [steps]() -> asio::awaitable<gw::ProxyAnswer> {
            gw::ProxyAnswer a;
            a.body = t::scripted(steps);
            co_return a;
        };
    };
    {
        // Read to its end.
        auto res = gw::keepalive_response(state, gw::AnswerKind::Json, answer({std::string("{}")}));
        // The head comes from the answer kind alone: it is fixed before the entry operation has
        // run.
        EXPECT_EQ(res.headers.get_or("content-type", ""), "application/json");
        EXPECT_EQ(res.headers.get_or("cache-control", ""), "no-cache");
        // The request counts from the moment the response is made, not from the start of its
        // stream.
        EXPECT_EQ(state->records.active_requests.load(), 1u);
        RecordingWriter writer;
        rt.block_on(res.stream(writer));
        // Checked while the response still exists: the end of the stream releases the count, not
        // the destruction of the response. The check after the block shows that destroying it
        // doesn't release a second time.
        EXPECT_EQ(state->records.active_requests.load(), 0u);
        EXPECT_EQ(writer.writes, std::vector<std::string>{"{}"});
    }
    EXPECT_EQ(state->records.active_requests.load(), 0u);
    {
        // Broken off by an error of the body.
        auto res = gw::keepalive_response(state, gw::AnswerKind::Events,
                                          answer({http::ClientError{http::ErrorKind::Body, "cut"}}));
        RecordingWriter writer;
        rt.block_on(res.stream(writer));
        // The body fails at its first step, so nothing was written, yet the response is still
        // aborted and not ended as an empty one.
        EXPECT_TRUE(writer.aborted);
        EXPECT_EQ(state->records.active_requests.load(), 0u);
    }
    {
        // A client gone before the first write; a copy of the producer changes nothing.
        auto res = gw::keepalive_response(state, gw::AnswerKind::Events, answer({std::string("x")}));
        // The copy and the original share one count. Running the copy releases it, and when both
        // go out of scope the counter must stay at 0.
        auto copy = res.stream;
        RecordingWriter writer;
        writer.open = false;
        rt.block_on(copy(writer));
        EXPECT_EQ(state->records.active_requests.load(), 0u);
    }
    EXPECT_EQ(state->records.active_requests.load(), 0u);
    {
        // Never started (the server dropped the response).
        auto res = gw::keepalive_response(state, gw::AnswerKind::Json, answer({}));
        // With the stream never run, only the destruction of the response at the end of this block
        // can release the count.
        EXPECT_EQ(state->records.active_requests.load(), 1u);
    }
    EXPECT_EQ(state->records.active_requests.load(), 0u);
}

// ---- through a real server ----

class KeepaliveServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The runtime has to run before the fake upstream and the state are built on it.
        rt.start();
        upstream = std::make_unique<t::FakeUpstream>(rt);
        state = t::usage_state(rt);
    }
    void TearDown() override {
        // The server goes first, while the upstream its handlers call still exists; a test that
        // never called serve() has no server to stop.
        if (server) server->stop(0ms);
        server.reset();
        upstream.reset();
    }

    // Puts the handler behind a real server. Port 0 lets the system pick a free port, and the one
    // it picked goes into the origin that the tests connect to.
    void serve(http::Handler handler) {
        http::Router router;
        router.group().route("POST", "/v1/chat/completions", std::move(handler));
        server = std::make_unique<http::Server>(rt, std::move(router));
        auto port = server->start("127.0.0.1", 0);
        ASSERT_TRUE(port);
        origin = "http://127.0.0.1:" + std::to_string(*port);
    }

    // Declared first and so destroyed last, after the members that were built on it.
    vorn::core::Runtime rt{2};
    std::unique_ptr<t::FakeUpstream> upstream;
    gw::GatewayState state;
    std::unique_ptr<http::Server> server;
    std::string origin;
};

// The head waits a little for the answer so that a short answer goes out in one write; the
// bytes on the wire are the same whether it did, whether the head went first, and with
// keep-alive texts in between.
TEST_F(KeepaliveServerTest, TheAnswerOnTheWireIsTheSameWhetherTheHeadWaitedOrWentFirst) {
    // One answer and the bytes expected for it. The delay decides whether the head can wait for
    // the answer, and the interval whether keep-alive texts come first.
    struct Case {
        const char* name;
        std::chrono::milliseconds delay;     // before the entry operation answers
        std::chrono::milliseconds interval;  // of the keep-alive texts
        std::vector<t::ScriptedBody::Step> body;
        bool http10 = false;
        std::string expected_body;  // the raw body after the head
        bool keepalive_texts = false;  // some "1\r\n\n\r\n" chunks come first
    };
    const std::string json = R"({"id":"x","model":"mine"})";
    // Chunk sizes are hexadecimal: 0x19 is 16 + 9 = 25.
    const std::string chunk = "19\r\n" + json + "\r\n";  // 25 bytes
    // A body that ends well closes with the zero-size chunk; one that is broken off lacks it, and
    // that is all that tells "an empty body" from "broken off before any byte". HTTP/1.0 has no
    // chunks, so there the JSON stands bare.
    const std::vector<Case> cases = {
        {"at once", 0ms, 15s, {json}, false, chunk + "0\r\n\r\n"},
        {"after the head went on its own", 300ms, 15s, {json}, false, chunk + "0\r\n\r\n"},
        {"after keep-alive texts", 400ms, 100ms, {json}, false, chunk + "0\r\n\r\n", true},
        {"two chunks", 0ms, 15s, {std::string("ab"), std::string("cd")}, false, "2\r\nab\r\n2\r\ncd\r\n0\r\n\r\n"},
        {"an empty body", 0ms, 15s, {}, false, "0\r\n\r\n"},
        {"broken off before any byte", 0ms, 15s, {http::ClientError{http::ErrorKind::Body, "cut"}}, false, ""},
        {"broken off later", 300ms, 15s, {std::string("ab"), http::ClientError{http::ErrorKind::Body, "cut"}}, false,
         "2\r\nab\r\n"},
        {"HTTP/1.0", 0ms, 15s, {json}, true, json},
    };
    // Tells the handler which case is running. It is set before the request goes out, and the
    // requests follow one another, so the handler reads the case meant for it.
    const Case* current = nullptr;
    serve([&](http::Request&) -> asio::awaitable<http::Response> {
        const Case& c = *current;
        // The case is captured by reference, which holds because the list of cases outlives the
        // requests made from it.
        auto entry = [&c]() -> asio::awaitable<gw::ProxyAnswer> {
            if (c.delay.count() > 0) co_await vorn::core::sleep_for(c.delay);
            gw::ProxyAnswer answer;
            answer.body = t::scripted(c.body);
            co_return answer;
        };
        gw::KeepaliveOptions options;
        options.interval = c.interval;
        co_return gw::keepalive_response(state, gw::AnswerKind::Json, entry, options);
    });
    const auto port = static_cast<std::uint16_t>(std::stoi(origin.substr(origin.rfind(':') + 1)));
    for (const Case& c : cases) {
        current = &c;
        const std::string version = c.http10 ? "HTTP/1.0" : "HTTP/1.1";
        // Content-Length matches the two bytes of the "{}" body, and Connection: close asks the
        // server to end the connection after the answer.
        const std::string request = "POST /v1/chat/completions " + version +
                                    "\r\nHost: x\r\nConnection: close\r\nContent-Length: 2\r\n\r\n{}";
        const std::string raw = t::raw_http_exchange("127.0.0.1", port, request);
        // Spelled out in full so that status, header order and letter case are all pinned. The
        // head is the same for the bodies that break off, since by then it can no longer carry an
        // error.
        const std::string head = c.http10 ? version + " 200 OK\r\ncontent-type: application/json\r\ncache-control: no-cache\r\n\r\n"
                                          : version + " 200 OK\r\ncontent-type: application/json\r\ncache-control: "
                                                      "no-cache\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n";
        ASSERT_TRUE(raw.starts_with(head)) << c.name << ": " << raw;
        std::string body = raw.substr(head.size());
        // How many texts fit into 400 ms at an interval of 100 ms depends on real time, so at
        // least one is required and all are stripped. Each takes 6 bytes: "1\r\n", the newline,
        // "\r\n".
        if (c.keepalive_texts) {
            EXPECT_TRUE(body.starts_with("1\r\n\n\r\n")) << c.name << ": " << body;
            while (body.starts_with("1\r\n\n\r\n")) body.erase(0, 6);
        }
        EXPECT_EQ(body, c.expected_body) << c.name;
    }
    // Polled, because the client may have its last byte before the server has released the count.
    EXPECT_TRUE(t::eventually([&] { return state->records.active_requests.load() == 0; }));
}

// Answers in progress at once on the same workers each get their keep-alive texts while they
// wait, again after each text, whichever answers end in between (they share their worker's
// clock, and those that end leave it).
TEST_F(KeepaliveServerTest, ManyAnswersAtOnceEachGetTheirKeepAliveTexts) {
    const std::string json = R"({"id":"x","model":"mine"})";
    serve([&](http::Request& request) -> asio::awaitable<http::Response> {
        // The request body picks the speed, so a single handler serves both the slow and the fast
        // clients.
        const std::chrono::milliseconds delay(request.body == "{\"slow\":1}" ? 400 : 0);
        // Delay and JSON are captured by value, as the operation can still be running when the
        // handler's own frame is gone.
        auto entry = [delay, json]() -> asio::awaitable<gw::ProxyAnswer> {
            if (delay.count() > 0) co_await vorn::core::sleep_for(delay);
            gw::ProxyAnswer answer;
            answer.body = t::scripted({json});
            co_return answer;
        };
        gw::KeepaliveOptions options;
        // A slow answer of 400 ms has room for six texts at 60 ms; the check below asks for two,
        // which leaves slack for a busy machine while still proving that the wait is armed again
        // after the first text.
        options.interval = 60ms;
        co_return gw::keepalive_response(state, gw::AnswerKind::Json, entry, options);
    });
    const auto port = static_cast<std::uint16_t>(std::stoi(origin.substr(origin.rfind(':') + 1)));
    constexpr int count = 12;
    // Sized before the threads start, and each thread writes only its own element, so no lock is
    // needed; the elements are read after the joins.
    std::vector<std::string> bodies(count);
    std::vector<std::thread> clients;
    for (int k = 0; k < count; ++k) {
        // The index is captured by value because the loop changes it while the threads run.
        clients.emplace_back([&, k] {
            const std::string sent = k % 2 ? "{\"slow\":1}" : "{\"fast\":1}";
            const std::string request = "POST /v1/chat/completions HTTP/1.1\r\nHost: x\r\nConnection: close\r\n"
                                        "Content-Length: " + std::to_string(sent.size()) + "\r\n\r\n" + sent;
            const std::string raw = t::raw_http_exchange("127.0.0.1", port, request);
            const std::size_t head_end = raw.find("\r\n\r\n");
            // Without a complete head the raw bytes are kept, so the failing comparison below
            // shows what arrived.
            bodies[k] = head_end == std::string::npos ? raw : raw.substr(head_end + 4);
        });
    }
    for (auto& c : clients) c.join();
    const std::string last = "19\r\n" + json + "\r\n0\r\n\r\n";
    for (int k = 0; k < count; ++k) {
        std::string body = bodies[k];
        int texts = 0;
        // Counts the leading keep-alive chunks while removing them; what remains must be the JSON
        // chunk and the last chunk, with no text after the answer began.
        for (; body.starts_with("1\r\n\n\r\n"); ++texts) body.erase(0, 6);
        EXPECT_EQ(body, last) << k;
        // Only the odd clients sent the slow request; for the fast ones no number of texts is
        // required.
        if (k % 2) {
            EXPECT_GE(texts, 2) << k;
        }
    }
    EXPECT_TRUE(t::eventually([&] { return state->records.active_requests.load() == 0; }));
}

TEST_F(KeepaliveServerTest, IdleUpstreamMidRelayAbortsTheResponseAndCountsAFailure) {
    // The first event comes at once and the second after 10 s, far beyond the idle limit of 300 ms
    // set below, so the relay stalls with one event already passed on.
    upstream->push(t::ScriptedResponse::sse({{0ms, "data: {\"model\":\"up\",\"n\":1}\n\n"},
                                             {10s, "data: {\"model\":\"up\",\"n\":2}\n\n"}}));
    // Atomic because the callback runs on the runtime's threads while the test thread reads the
    // count.
    std::atomic<int> failures{0};
    serve([&](http::Request&) -> asio::awaitable<http::Response> {
        auto entry = [&]() -> asio::awaitable<gw::ProxyAnswer> {
            http::ClientRequest req;
            req.method = "POST";
            req.url = upstream->url("/v1/chat/completions");
            req.timeouts.idle = 300ms;
            auto stream = co_await state->upstream.http_client->send(std::move(req));
            gw::AccountingInputs in;
            in.state = state;
            in.key = gw::KeyIdentity{std::string(t::pool_provider), std::string(t::pool_key)};
            in.on_failure = [&](const http::ClientError&) { ++failures; };
            // The last argument is the model name the client is to see: the upstream says "up" and
            // the client gets "mine".
            co_return gw::relay_upstream_answer(std::move(*stream), gw::make_usage_account(std::move(in)), "mine");
        };
        co_return gw::keepalive_response(state, gw::AnswerKind::Events, entry);
    });

    http::Client client(rt);
    // Reads the response to its end and returns the text together with how it ended: an error if
    // the body was cut, none if it ended properly.
    auto result = rt.block_on([&]() -> asio::awaitable<std::pair<std::string, std::optional<http::ClientError>>> {
        http::ClientRequest req;
        req.method = "POST";
        req.url = origin + "/v1/chat/completions";
        auto stream = co_await client.send(std::move(req));
        EXPECT_TRUE(stream);
        // The head says 200 although the relay fails later: it is sent before the upstream goes
        // idle, so the failure can only show in the body.
        EXPECT_EQ(stream->status(), 200);
        EXPECT_EQ(stream->headers().get_or("content-type", ""), "text/event-stream; charset=utf-8");
        std::string got;
        for (;;) {
            auto chunk = co_await stream->next_chunk();
            if (!chunk) co_return std::pair{got, std::optional(chunk.error())};
            if (!*chunk) co_return std::pair{got, std::optional<http::ClientError>{}};
            got += **chunk;
        }
    }());
    EXPECT_EQ(result.first, "data: {\"model\":\"mine\",\"n\":1}\n\n");
    ASSERT_TRUE(result.second) << "the response ended cleanly";
    // The idle limit expired between gateway and upstream. The client itself sees no timeout, only
    // a body cut off before its last chunk.
    EXPECT_EQ(result.second->kind, http::ErrorKind::Body);
    // One stalled stream must be reported once, and the pool must remember the error as well.
    EXPECT_EQ(failures.load(), 1);
    EXPECT_TRUE(t::pool_last_error(state).has_value());
    EXPECT_TRUE(t::eventually([&] { return state->records.active_requests.load() == 0; }));
}

TEST_F(KeepaliveServerTest, AClientThatGoesAwayWhileThePathWaitsEndsItsUpstreamWork) {
    // The upstream takes the request and never answers, so the entry operation stays suspended in
    // its first send.
    upstream->push(t::ScriptedResponse::hang());
    std::atomic<bool> second_call{false};
    std::atomic<bool> entered{false};
    serve([&](http::Request&) -> asio::awaitable<http::Response> {
        auto entry = [&]() -> asio::awaitable<gw::ProxyAnswer> {
            entered = true;
            http::ClientRequest req;
            req.method = "POST";
            req.url = upstream->url("/v1/chat/completions");
            co_await state->upstream.http_client->send(std::move(req));  // never answered
            // Reached only if the first send returns and the operation goes on, which must not
            // happen once the client is gone.
            second_call = true;
            req.url = upstream->url("/v1/chat/completions");
            co_await state->upstream.http_client->send(std::move(req));
            co_return gw::ProxyAnswer{};
        };
        co_return gw::keepalive_response(state, gw::AnswerKind::Json, entry);
    });

    {
        http::Client client(rt);
        // Kept outside the coroutine so that the response stays open between the two block_on
        // calls, while the test looks at the upstream and the counter.
        std::optional<http::ResponseStream> stream;
        rt.block_on([&]() -> asio::awaitable<void> {
            http::ClientRequest req;
            req.method = "POST";
            req.url = origin + "/v1/chat/completions";
            req.timeouts.idle = 200ms;  // gives up on the silent body and closes the connection
            auto sent = co_await client.send(std::move(req));
            EXPECT_TRUE(sent);
            if (sent) stream.emplace(std::move(*sent));
        }());
        ASSERT_TRUE(stream);
        // Polled from this thread: a wait inside the coroutine would hold up its worker.
        EXPECT_TRUE(t::eventually([&] { return upstream->request_count() == 1; }));
        // The client is still connected here, so the request must still count as in flight.
        EXPECT_EQ(state->records.active_requests.load(), 1u);
        // The first keep-alive text is due long after the client's idle limit of 200 ms, so this
        // read ends in an error, and closing the connection is what tells the server that the
        // client is gone.
        rt.block_on([&]() -> asio::awaitable<void> {
            auto chunk = co_await stream->next_chunk();
            EXPECT_FALSE(chunk);
        }());
    }
    // Shows that the operation did start; otherwise the missing second call would prove nothing.
    EXPECT_TRUE(entered.load());
    EXPECT_TRUE(t::eventually([&] { return state->records.active_requests.load() == 0; }));
    // Leaves time for a second call to show itself, had the operation gone on after the cancelled
    // send; checking at once could miss it.
    std::this_thread::sleep_for(300ms);
    EXPECT_FALSE(second_call.load());
    EXPECT_EQ(upstream->request_count(), 1u);
}

}  // namespace
