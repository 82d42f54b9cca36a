// The server against hostile clients: deadlines on stalled connections, the connection caps,
// guards that refuse on the head, the shared body budget, router errors in the shape of the
// path's group, and a listener that fails for good.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "http_test_util.hpp"
#include "support/loopback_socket.hpp"

namespace vorn::test {
namespace {

using Clock = std::chrono::steady_clock;

// Drives a running server through raw sockets, so that a test can stop in the middle of a head or
// a body and see when and how the connection ends. A test builds a router, sets limits in
// ServerOptions and hands both to serve(), after which the fixture's server is there to connect
// to. Server counters such as connections() lag behind what the clients do, so they are mostly
// polled with eventually(). shaped() marks an error body with the group it came from, and say()
// makes a handler with a fixed answer. The cap arithmetic is tested as a plain function without a
// server.
http::Response shaped(int status, std::string_view message) {
    return http::Response::json(status, R"({"shape":"messages","status":)" + std::to_string(status) +
                                            R"(,"message":")" + std::string(message) + R"("})");
}

// The text lives in the lambda's closure, not in the coroutine frame, so the handler object must
// outlive every coroutine it has started.
http::Handler say(std::string text) {
    return [text](http::Request&) -> asio::awaitable<http::Response> { co_return http::Response::text(200, text); };
}

// The cast cuts off fractions, so 399.9 ms counts as 399.
std::int64_t ms(Clock::duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); }

class HttpLimitsTest : public HttpTest {};

// The three deadlines differ, so a connection cut by a shorter one than its own falls below the
// lower bound: a body stall ended by the 400 ms head deadline would miss the 650 ms minimum.
TEST_F(HttpLimitsTest, EachStallEndsAtItsOwnDeadline) {
    http::Router router;
    router.group()
        .route("GET", "/answer", say("answered"))
        .route("POST", "/v1/messages", say("read"))
        .error_body(shaped);
    http::ServerOptions options;
    options.limits.head_timeout = 400ms;
    options.limits.body_timeout = 700ms;
    options.limits.idle_timeout = 1000ms;
    serve(std::move(router), options);
    const std::uint16_t port = server->port();

    enum class From { Connect, LastByte, Answer };
    struct Case {
        std::string name;
        std::string sent;             // sent at once after connecting
        // Bytes that keep coming must not extend the head deadline. If it restarted with each
        // byte, a client sending one every 100 ms would never reach 400 ms and could hold its
        // place for ever.
        bool dribble = false;         // then one more byte every 100 ms, for ever
        std::chrono::milliseconds deadline;
        From from;                    // what the deadline counts from
        std::string answer;           // the start of what the server answers ("" nothing)
    };
    // One whole chunk arrives and the terminating zero chunk never does, so the server is left
    // waiting in the body, not in the head.
    const std::string chunked_head =
        "POST /v1/messages HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n";
    const std::vector<Case> cases = {
        {"nothing sent", "", false, 400ms, From::Connect, ""},
        {"partial request line", "GET /ans", false, 400ms, From::Connect, ""},
        {"headers without the blank line", "GET /answer HTTP/1.1\r\nHost: x\r\n", false, 400ms, From::Connect, ""},
        {"head dribbled a byte at a time", "GET /answer HTTP/1.1\r\n", true, 400ms, From::Connect, ""},
        {"short body", "POST /v1/messages HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\n12345", false, 700ms,
         From::LastByte, "HTTP/1.1 408"},
        {"never-ending chunked body", chunked_head, false, 700ms, From::LastByte, "HTTP/1.1 408"},
        {"idle keep-alive", "GET /answer HTTP/1.1\r\nHost: x\r\n\r\n", false, 1000ms, From::Answer, "HTTP/1.1 200"},
    };

    struct Seen {
        LoopbackSocket::Ending ending;
        Clock::time_point reference;
    };
    // The cases run side by side, which takes about as long as the slowest deadline, 1000 ms,
    // instead of their sum of 4000 ms. The vector is declared after the cases on purpose: futures
    // from std::async wait in their destructors, so the references to the cases stay valid even
    // when an ASSERT leaves early.
    std::vector<std::future<Seen>> running;
    for (const auto& c : cases) {
        running.push_back(std::async(std::launch::async, [&c, port] {
            LoopbackSocket client(port);
            Seen seen;
            if (!c.sent.empty()) client.send(c.sent);
            // The head deadline is measured from the connect, so time spent sending does not move
            // it. For an idle connection this value is only provisional and is replaced once the
            // answer has been read.
            seen.reference = c.from == From::Connect ? client.started : Clock::now();
            std::atomic<bool> stop{false};
            std::thread dribbler;
            if (c.dribble)
                dribbler = std::thread([&] {
                    while (!stop) {
                        std::this_thread::sleep_for(100ms);
                        if (!client.send("X")) break;
                    }
                });
            if (c.from == From::Answer) {
                std::string first = client.read_until("answered");
                seen.reference = Clock::now();
                seen.ending = client.read_to_close();
                // The first read already took the status line off the socket; it is put back in
                // front so that the check for "HTTP/1.1 200" sees the whole answer.
                seen.ending.bytes = first + seen.ending.bytes;
            } else {
                seen.ending = client.read_to_close();
            }
            // The thread uses the client and the flag by reference, so it has to be stopped and
            // joined before this function returns and destroys them.
            stop = true;
            if (dribbler.joinable()) dribbler.join();
            return seen;
        }));
    }
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        Seen seen = running[i].get();
        ASSERT_TRUE(seen.ending.closed) << c.name << ": still open";
        // The margin is 50 ms below and a full second above, so a 400 ms deadline passes from 350
        // to 1400 ms. The tight lower side catches a wrong deadline, the wide upper side allows
        // for a loaded machine.
        auto took = ms(seen.ending.at - seen.reference);
        EXPECT_GE(took, c.deadline.count() - 50) << c.name;
        EXPECT_LE(took, c.deadline.count() + 1000) << c.name;
        if (c.answer.empty()) {
            // A head that never completes is dropped without a word; only a stalled body is
            // answered with 408 first.
            EXPECT_EQ(seen.ending.bytes, "") << c.name;
        } else {
            EXPECT_TRUE(seen.ending.bytes.starts_with(c.answer)) << c.name << ": " << seen.ending.bytes;
        }
        if (c.answer == "HTTP/1.1 408") {
            EXPECT_NE(seen.ending.bytes.find(R"("shape":"messages","status":408)"), std::string::npos)
                << c.name << ": the route's shape: " << seen.ending.bytes;
        }
    }
    EXPECT_TRUE(eventually([&] { return server->connections() == 0; }));
}

// The counterpart of the stall test: the deadlines measure a lack of progress by the client, so
// neither a long total time, nor a slow handler, nor a slow reader may trip them.
TEST_F(HttpLimitsTest, SlowButSteadyClientsAndLongAnswersAreNeverCut) {
    http::Router router;
    router.group()
        .route("POST", "/echo",
               [](http::Request& r) -> asio::awaitable<http::Response> {
                   co_return http::Response::text(200, "got " + std::to_string(r.body.size()));
               })
        .route("GET", "/thinks",
               [](http::Request&) -> asio::awaitable<http::Response> {
                   co_await core::sleep_for(900ms);  // longer than every deadline
                   co_return http::Response::text(200, "thought");
               })
        .route("GET", "/stream", [](http::Request&) -> asio::awaitable<http::Response> {
            co_return http::Response::streaming(200, {}, [](http::BodyWriter& w) -> asio::awaitable<void> {
                for (int i = 0; i < 12; ++i) {
                    // 256 KiB each: more than the socket buffers hold while the reader sleeps.
                    std::string chunk(256 * 1024, static_cast<char>('a' + i));
                    // A false result means that the chunk could not be delivered, so the handler
                    // stops producing instead of filling chunks for nobody.
                    if (!co_await w.write(chunk)) co_return;
                    co_await core::sleep_for(50ms);
                }
            });
        });
    http::ServerOptions options;
    options.limits.head_timeout = 300ms;
    options.limits.body_timeout = 300ms;
    options.limits.idle_timeout = 300ms;
    serve(std::move(router), options);

    // A body sent a piece every 150 ms for 1.2 s: each piece is within the body deadline.
    LoopbackSocket body(server->port());
    body.send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 8\r\n\r\n");
    for (int i = 0; i < 8; ++i) {
        std::this_thread::sleep_for(150ms);
        body.send("b");
    }
    EXPECT_NE(body.read_until("got 8").find("got 8"), std::string::npos);

    // A handler slower than every deadline.
    LoopbackSocket slow(server->port());
    slow.send("GET /thinks HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_NE(slow.read_until("thought", 3000ms).find("thought"), std::string::npos);

    // A streamed answer read slowly, for longer than every deadline.
    LoopbackSocket reader(server->port());
    reader.send("GET /stream HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    // The sleep lets the 3 MiB answer fill the socket buffers, so the server's write is stuck for
    // longer than the 300 ms limits before the first byte is read.
    std::this_thread::sleep_for(800ms);
    std::string all;
    for (;;) {
        char chunk[8192];
        pollfd p{reader.fd(), POLLIN, 0};
        if (::poll(&p, 1, 3000) <= 0) break;
        auto n = ::recv(reader.fd(), chunk, sizeof chunk, 0);
        if (n <= 0) break;
        all.append(chunk, static_cast<std::size_t>(n));
        // At no more than 8 KiB per read, 3 MiB takes at least 384 reads, so this pause stretches
        // the reading past the deadlines as well.
        std::this_thread::sleep_for(1ms);
    }
    // Chunk i is filled with 'a' + i, so the twelfth, with i = 11, is all 'l'. A run of 1000 of
    // them can only come from that chunk.
    EXPECT_NE(all.find(std::string(1000, 'l')), std::string::npos) << "the last chunk arrived";
    // The zero-length chunk ends a chunked body. Without it a connection cut after the last data
    // would look the same as a finished answer.
    EXPECT_TRUE(all.ends_with("0\r\n\r\n")) << "the body ended properly";
}

// These errors arise while the request is still being read, before a handler runs, yet the answer
// must already have the shape of the group that owns the path. The second group sets no error body
// and so falls back to the router's.
TEST_F(HttpLimitsTest, RouterErrorsTakeTheShapeOfThePathsGroup) {
    http::Router router;
    router.group().route("POST", "/v1/messages", say("read")).error_body(shaped);
    router.group().catch_all(say("other"));
    router.error_body([](int status, std::string_view message) {
        return http::Response::json(status, R"({"shape":"gateway","message":")" + std::string(message) + R"("})");
    });
    http::ServerOptions options;
    // Kept short because the case with a stopped body announces 5 bytes, sends 2 and has to wait
    // this long for its 408.
    options.limits.body_timeout = 300ms;
    serve(std::move(router), options);

    const std::string big(300 * 1024, 'a');
    struct Case {
        std::string name;
        std::string head;  // after "POST <path> <version>\r\n"
        int status;
        // Last in the struct, so that the cases which leave it out get the valid version by
        // default. The broken request line still carries a readable path, and the shape is chosen
        // by it.
        std::string version = "HTTP/1.1";
    };
    const std::vector<Case> cases = {
        {"a bad header line", "Host: x\r\nNo colon here\r\n\r\n", 400},
        {"a bare CR", "Host: x\r\nX-A: a\rb\r\n\r\n", 400},
        {"conflicting lengths", "Host: x\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\n", 400},
        {"a length with chunked", "Host: x\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n", 400},
        {"a length that is not a number", "Host: x\r\nContent-Length: five\r\n\r\n", 400},
        {"an oversized head", "Host: x\r\nX-Big: " + big + "\r\n\r\n", 431},
        {"a body that stops", "Host: x\r\nContent-Length: 5\r\n\r\nab", 408},
        {"a broken chunk size", "Host: x\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nab\r\n", 400},
        {"a broken request line", "Host: x\r\n\r\n", 400, "HTTP/x.y"},
    };
    for (const auto& c : cases) {
        // The path with a query must land in the same group as the bare one, so the lookup has to
        // leave out everything from the question mark on.
        for (const std::string path : {"/v1/messages", "/v1/messages?beta=true", "/other"}) {
            LoopbackSocket client(server->port());
            client.send("POST " + path + " " + c.version + "\r\n" + c.head);
            auto ending = client.read_to_close(3000ms);
            const std::string status = "HTTP/1.1 " + std::to_string(c.status);
            EXPECT_TRUE(ending.bytes.starts_with(status)) << c.name << " " << path << ": " << ending.bytes;
            const bool messages = path.starts_with("/v1/messages");
            const std::string shape = messages ? R"("shape":"messages")" : R"("shape":"gateway")";
            EXPECT_NE(ending.bytes.find(shape), std::string::npos) << c.name << " " << path << ": " << ending.bytes;
            // After a malformed request the server cannot tell where the next one would begin, so
            // the connection must end with the error answer.
            EXPECT_TRUE(ending.closed) << c.name << " " << path;
        }
    }
}

TEST_F(HttpLimitsTest, HeadGuardsRefuseBeforeTheBodyIsRead) {
    std::atomic<int> handled{0};
    std::atomic<int> late_guard{0};
    http::Router router;
    router.group()
        .route("POST", "/v1/messages",
               [&](http::Request& r) -> asio::awaitable<http::Response> {
                   ++handled;
                   co_return http::Response::text(200, "read " + std::to_string(r.body.size()));
               })
        .head_guard([](const http::Request& r) -> std::optional<http::Response> {
            // The body is empty here even for a request that announces one, so a head guard can
            // judge by the request line and headers alone.
            EXPECT_TRUE(r.body.empty());
            if (r.headers.get_or("x-api-key", "") != "good") return shaped(401, "no key");
            return std::nullopt;
        })
        .guard([&](const http::Request&) -> std::optional<http::Response> {
            ++late_guard;  // the guards of guard() still run, after the body
            return std::nullopt;
        })
        .error_body(shaped);
    serve(std::move(router));

    // Large enough to show up in the memory of the process. The limit below is a quarter of it, 15
    // MiB, and the client offers up to 16 MiB and 64 KiB, so a server that stored all of that
    // would go over.
    constexpr std::size_t body_size = 60u * 1024u * 1024u;
    const std::size_t before = resident_bytes();
    {
        LoopbackSocket client(server->port());
        const std::string head = "POST /v1/messages HTTP/1.1\r\nHost: x\r\nContent-Length: " +
                                 std::to_string(body_size) + "\r\n\r\n";
        client.send(head);
        client.send(std::string(64 * 1024, 'x'));  // a little of the body, the rest held back
        // The answer has to arrive while most of the announced body is still unsent, which proves
        // that the server did not wait for it.
        std::string answer = client.read_until("no key", 3000ms);
        EXPECT_TRUE(answer.starts_with("HTTP/1.1 401")) << answer;
        EXPECT_NE(answer.find(R"("shape":"messages","status":401)"), std::string::npos) << answer;
        EXPECT_NE(answer.find("Connection: close"), std::string::npos) << answer;
        // The rest of the body, sent after the answer, is not kept.
        const std::string piece(1024 * 1024, 'x');
        // A failed send means that the server has already closed the connection, which is allowed
        // here.
        for (std::size_t sent = 0; sent < 16; ++sent)
            if (!client.send(piece)) break;
        auto ending = client.read_to_close(4000ms);
        EXPECT_TRUE(ending.closed);
    }
    // Read only after the connection has closed, when a handler started for this request would
    // have had its chance to count.
    EXPECT_EQ(handled, 0);
    EXPECT_EQ(server->body_bytes_held(), 0u);
    EXPECT_LT(resident_bytes(), before + body_size / 4) << "the refused body was not held";

    // With the key, the body is read and the later guard runs.
    http::ClientRequest ok;
    ok.method = "POST";
    ok.url = url("/v1/messages");
    ok.headers.add("x-api-key", "good");
    ok.body = "abc";
    auto res = fetch(ok);
    ASSERT_TRUE(res) << res.error().message;
    EXPECT_EQ(res->body, "read 3");
    // Exactly one: the refused request never reached this guard, the accepted one did.
    EXPECT_EQ(late_guard, 1);

    // A refused request without a body keeps its connection.
    LoopbackSocket plain(server->port());
    // With a length of 0 nothing is left unread, so the next request starts at a known byte and
    // the connection can go on. The second request also spells the key header in another case than
    // the guard does.
    plain.send("POST /v1/messages HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n");
    EXPECT_TRUE(plain.read_until("no key").starts_with("HTTP/1.1 401"));
    plain.send("POST /v1/messages HTTP/1.1\r\nHost: x\r\nX-Api-Key: good\r\nContent-Length: 1\r\n\r\nz");
    EXPECT_NE(plain.read_until("read 1").find("read 1"), std::string::npos);
}

// Each body is 8 MiB and the budget 10 MiB, so two never fit together (16 MiB) and the others have
// to wait. With a 300 ms hold the last waits roughly 600 ms, well within 4000 ms, and all three
// are served; with a 1500 ms hold the waiters run out of their 250 ms.
TEST_F(HttpLimitsTest, TheBodyBudgetQueuesBodiesOrRefusesThemInTheGroupsShape) {
    constexpr std::size_t body_size = 8u * 1024u * 1024u;
    struct Case {
        std::string name;
        std::chrono::milliseconds body_timeout;
        std::chrono::milliseconds hold;  // how long each handler keeps its body
        int served;                      // of three
    };
    const std::vector<Case> cases = {
        {"waiters get room in turn", 4000ms, 300ms, 3},
        {"waiters give up at the body deadline", 250ms, 1500ms, 1},
    };
    for (const auto& c : cases) {
        std::atomic<int> in_handler{0}, most_in_handler{0};
        std::atomic<std::size_t> most_held{0};
        // The handler is written before the server exists, so it reaches the server through this
        // pointer. It is set after serve() returns and before the first client starts.
        http::Server* current = nullptr;
        http::Router router;
        router.group()
            .route("POST", "/v1/messages",
                   [&](http::Request& r) -> asio::awaitable<http::Response> {
                       int now = ++in_handler;
                       // Raises the maximum without a lock. A failed exchange reloads seen, so the
                       // loop tries again only while this value is still larger: with now = 2,
                       // finding that another thread has stored 3 ends it.
                       for (int seen = most_in_handler; now > seen && !most_in_handler.compare_exchange_weak(seen, now);) {
                       }
                       std::size_t held = current->body_bytes_held();
                       for (std::size_t seen = most_held; held > seen && !most_held.compare_exchange_weak(seen, held);) {
                       }
                       co_await core::sleep_for(c.hold);
                       --in_handler;
                       co_return http::Response::text(200, "served " + std::to_string(r.body.size()));
                   })
            .error_body(shaped);
        http::ServerOptions options;
        options.limits.total_body_limit = 10u * 1024u * 1024u;
        options.limits.body_timeout = c.body_timeout;
        serve(std::move(router), options);
        current = server.get();

        std::vector<std::future<std::string>> answers;
        for (int i = 0; i < 3; ++i) {
            answers.push_back(std::async(std::launch::async, [port = server->port(), i] {
                LoopbackSocket client(port);
                std::string head = "POST /v1/messages HTTP/1.1\r\nHost: x\r\nConnection: close\r\n";
                std::string body(body_size, 'a');
                if (i == 2) {
                    // One of them chunked: its share is taken as it arrives.
                    head += "Transfer-Encoding: chunked\r\n\r\n";
                    client.send(head);
                    for (std::size_t off = 0; off < body.size(); off += 1024 * 1024) {
                        char size[32];
                        // Chunk sizes are hexadecimal, so 1 MiB goes out as "100000", and eight
                        // such chunks make up the body.
                        std::snprintf(size, sizeof size, "%x\r\n", 1024 * 1024);
                        // A client whose request has been refused may find the connection closed
                        // part way. That is an expected outcome, so it stops sending and goes on
                        // to read the answer.
                        if (!client.send(size) || !client.send(std::string_view(body).substr(off, 1024 * 1024)) ||
                            !client.send("\r\n"))
                            break;
                    }
                    client.send("0\r\n\r\n");
                } else {
                    head += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
                    client.send(head);
                    client.send(body);
                }
                return client.read_to_close(8000ms).bytes;
            }));
        }
        int served = 0, refused = 0;
        for (auto& a : answers) {
            std::string answer = a.get();
            if (answer.starts_with("HTTP/1.1 200")) {
                ++served;
                EXPECT_NE(answer.find("served " + std::to_string(body_size)), std::string::npos) << c.name;
            } else {
                ++refused;
                EXPECT_TRUE(answer.starts_with("HTTP/1.1 503")) << c.name << ": " << answer.substr(0, 200);
                EXPECT_NE(answer.find(R"("shape":"messages","status":503)"), std::string::npos) << c.name;
            }
        }
        EXPECT_EQ(served, c.served) << c.name;
        EXPECT_EQ(served + refused, 3) << c.name;
        EXPECT_EQ(most_in_handler.load(), 1) << c.name << ": only one 8 MiB body fits in 10 MiB";
        EXPECT_LE(most_held.load(), 10u * 1024u * 1024u) << c.name;
        // Polled, because a client can see its answer before the server has given back the share
        // of that body.
        EXPECT_TRUE(eventually([&] { return server->body_bytes_held() == 0; })) << c.name;
        // The handler holds references to the counters and the case of this round, so the server
        // has to be gone before they are.
        server.reset();
    }
}

TEST_F(HttpLimitsTest, AtTheConnectionLimitAnIdleConnectionMakesRoom) {
    http::Router router;
    router.group().route("GET", "/health", say("ok"));
    http::ServerOptions options;
    options.limits.connection_limit = 4;
    // Both deadlines are far longer than the test, so a connection that closes here was closed to
    // make room and not by a timeout.
    options.limits.idle_timeout = 60s;
    options.limits.head_timeout = 60s;
    serve(std::move(router), options);
    EXPECT_EQ(server->connection_limit(), 4u);

    // Four kept-alive connections, each answered once and now idle.
    std::vector<std::unique_ptr<LoopbackSocket>> idle;
    for (int i = 0; i < 4; ++i) {
        idle.push_back(std::make_unique<LoopbackSocket>(server->port()));
        idle.back()->send("GET /health HTTP/1.1\r\nHost: x\r\n\r\n");
        ASSERT_NE(idle.back()->read_until("ok").find("ok"), std::string::npos);
    }
    ASSERT_TRUE(eventually([&] { return server->connections() == 4; }));
    // A new client is served: the oldest idle connection gives way.
    {
        LoopbackSocket fresh(server->port());
        fresh.send("GET /health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
        auto ending = fresh.read_to_close(10000ms);
        EXPECT_TRUE(ending.bytes.starts_with("HTTP/1.1 200")) << ending.bytes;
    }
    auto shed = idle.front()->read_to_close(10000ms);
    EXPECT_TRUE(shed.closed) << "the oldest idle connection was closed";
    idle.erase(idle.begin());
    // The fresh connection has closed and the oldest was shed, which leaves three of the four.
    ASSERT_TRUE(eventually([&] { return server->connections() == 3; }));

    // Four connections busy with unfinished heads: nobody is shed, the listener waits.
    std::vector<std::unique_ptr<LoopbackSocket>> busy;
    idle.clear();
    ASSERT_TRUE(eventually([&] { return server->connections() == 0; }));
    for (int i = 0; i < 4; ++i) {
        busy.push_back(std::make_unique<LoopbackSocket>(server->port()));
        // A request line without the blank line keeps the connection in the middle of a head. It
        // is not idle, so it must not be shed.
        busy.back()->send("GET /health HTTP/1.1\r\n");
    }
    ASSERT_TRUE(eventually([&] { return server->connections() == 4; }));
    // The kernel completes the connect by itself, so connecting and sending succeed although the
    // server has not accepted yet. Only the missing answer shows the wait.
    LoopbackSocket waiting(server->port());  // sits in the listen queue
    waiting.send("GET /health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(waiting.read_until("ok", 300ms), "") << "not accepted while every place is busy";
    busy.front().reset();  // one ends
    auto ending = waiting.read_to_close(10000ms);
    EXPECT_TRUE(ending.bytes.starts_with("HTTP/1.1 200")) << ending.bytes;
    ASSERT_TRUE(eventually([&] { return server->connections() == 3; }));
    // Fills the free place again, so that the next client also meets a full server.
    busy.front() = std::make_unique<LoopbackSocket>(server->port());
    busy.front()->send("GET /health HTTP/1.1\r\n");
    ASSERT_TRUE(eventually([&] { return server->connections() == 4; }));
    // A busy connection that finishes its request while a client waits gives its place.
    LoopbackSocket second(server->port());
    second.send("GET /health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(second.read_until("ok", 300ms), "");
    busy[1]->send("Host: x\r\n\r\n");
    EXPECT_NE(busy[1]->read_until("ok").find("ok"), std::string::npos);
    // The request did not ask for a close and the idle limit is 60 seconds, so only the waiting
    // client explains why this connection ends after its answer.
    EXPECT_TRUE(busy[1]->read_to_close(10000ms).closed) << "it closed instead of waiting idle";
    EXPECT_TRUE(second.read_to_close(10000ms).bytes.starts_with("HTTP/1.1 200"));
}

TEST_F(HttpLimitsTest, OnePeerGetsAShareOfTheConnectionsNotAll) {
    http::Router router;
    router.group().route("GET", "/health", say("ok"));
    http::ServerOptions options;
    options.limits.peer_connection_limit = 3;
    std::atomic<int> accepted{0};
    // Every connection plays the same LAN host, but the sixth and later ones another.
    options.peer_override = [&](http::Peer& p) {
        p.address = ++accepted <= 5 ? "192.168.1.20" : "192.168.1.21";
        p.loopback = false;
    };
    serve(std::move(router), options);

    std::vector<std::unique_ptr<LoopbackSocket>> held;
    for (int i = 0; i < 3; ++i) {
        held.push_back(std::make_unique<LoopbackSocket>(server->port()));
        held.back()->send("GET /health HTTP/1.1\r\nHost: x\r\n\r\n");
        ASSERT_NE(held.back()->read_until("ok").find("ok"), std::string::npos);
    }
    LoopbackSocket fourth(server->port());
    fourth.send("GET /health HTTP/1.1\r\nHost: x\r\n\r\n");
    auto refused = fourth.read_to_close(2000ms);
    EXPECT_TRUE(refused.closed);
    EXPECT_EQ(refused.bytes, "") << "the peer's fourth connection is closed at once";

    held.front().reset();
    // The server has to notice the closed socket first; connecting sooner could still find the
    // peer at its limit of three.
    ASSERT_TRUE(eventually([&] { return server->connections() == 2; }));
    LoopbackSocket again(server->port());  // the fifth accept: the first host again, with room
    again.send("GET /health HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_NE(again.read_until("ok").find("ok"), std::string::npos);
    // Three connections are open again, all from the first host, so a limit counted over all peers
    // would refuse this one.
    LoopbackSocket other(server->port());  // another host
    other.send("GET /health HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_NE(other.read_until("ok").find("ok"), std::string::npos);
}

// The cap is the smaller of the wanted number and (open files - 64) / 2, but at least 1. With 1024
// files that is 960 / 2 = 480, with 256 it is 96, and a wanted 64 stays 64 because it lies below
// that. A limit of 0 stands for unknown and leaves the wanted number alone.
TEST(ConnectionCap, StaysBelowTheOpenFileLimit) {
    struct Case {
        std::size_t wanted;
        std::uint64_t open_files;
        std::size_t cap;
    };
    const Case cases[] = {
        {4096, 0, 4096},        // no limit known
        {4096, 65536, 4096},    // room enough
        {4096, 1024, 480},      // a socket each side, 64 for files
        {4096, 256, 96},
        {64, 256, 64},
        {4096, 10, 1},          // never none
        {0, 1024, 1},
    };
    for (const auto& c : cases)
        EXPECT_EQ(http::connection_cap(c.wanted, c.open_files), c.cap) << c.wanted << " " << c.open_files;
}

TEST_F(HttpLimitsTest, AListenerThatFailsForGoodStopsTheServer) {
    std::atomic<int> fault{0};
    std::atomic<int> failures{0};
    std::promise<std::string> reported;
    http::Router router;
    router.group().route("GET", "/health", say("ok"));
    http::ServerOptions options;
    // The exchange hands out a stored fault once and puts 0 back, so one assignment makes exactly
    // one accept fail.
    options.accept_fault = [&] { return fault.exchange(0); };
    options.on_failure = [&](std::string_view error) {
        // A promise can be set only once and throws the second time, so repeated reports are just
        // counted and show up in the check of failures.
        if (++failures == 1) reported.set_value(std::string(error));
    };
    serve(std::move(router), options);
    const auto port = server->port();

    // A passing failure (out of descriptors): the listener tries again.
    fault = EMFILE;
    {
        // Whether this connection itself gets an answer does not matter, so its result is dropped.
        // The request after it shows that the listener survived.
        LoopbackSocket first(port);
        first.send("GET /health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
        (void)first.read_to_close(2000ms);
    }
    auto health = get("/health");
    ASSERT_TRUE(health) << health.error().message;
    EXPECT_EQ(health->body, "ok");
    EXPECT_TRUE(server->running());
    EXPECT_EQ(failures, 0);

    // A failure for good: reported once, the server no longer runs and the port is free.
    fault = EBADF;
    // Gives the listener a connection to accept, so that it meets the stored fault.
    LoopbackSocket lost(port);
    auto future = reported.get_future();
    ASSERT_EQ(future.wait_for(3s), std::future_status::ready);
    // EBADF is error 9 on Linux, so the report must carry the system's own code.
    EXPECT_NE(future.get().find("(os error 9)"), std::string::npos);
    EXPECT_FALSE(server->running());
    EXPECT_EQ(server->port(), 0);
    EXPECT_EQ(failures, 1);

    http::Router again_router;
    again_router.group().route("GET", "/health", say("again"));
    http::Server again(runtime, std::move(again_router));
    // Binding the same port succeeds only if the failed server has really let go of its listening
    // socket, and the different answer text proves which server replied.
    auto bound = again.start("127.0.0.1", port);
    ASSERT_TRUE(bound) << bound.error().text();
    LoopbackSocket check(port);
    check.send("GET /health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    EXPECT_NE(check.read_to_close(2000ms).bytes.find("again"), std::string::npos);
    again.stop(0ms);
}

}  // namespace
}  // namespace vorn::test
