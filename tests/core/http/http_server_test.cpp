/*
 * Runs the HTTP server on loopback sockets and checks routing, limits, streaming, cancellation,
 * shutdown and the exact bytes written. A typical test builds a Router, hands it to serve() or to
 * a Server it starts itself, and then talks to it through the fixture's client or through a
 * RawConnection that sends hand-written request bytes. Handlers run on the runtime's worker
 * threads while the test body runs on its own, so what they share is atomic or guarded by a mutex,
 * and effects without a reply to wait for are polled with eventually(). Where timing matters, a
 * handler first reports that it has started, and the test then stops the server, closes the
 * connection or sends more. Flag, say() and shaped_error() are the small pieces the routers are
 * put together from.
 */
#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <atomic>
#include <cerrno>
#include <future>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/http/quiet_read.hpp"
#include "http_test_util.hpp"

namespace vorn::test {
namespace {

// Set when the work it stands in is left before it marks itself done: a cancelled coroutine's
// frame is destroyed without running to its end.
struct Flag {
    // Refers to an atomic of the test, which therefore has to outlive the coroutine frame that
    // holds this object.
    std::atomic<bool>& flag;
    // Set as the last step before a normal end. Work that loops without end leaves it false, so
    // there any way out counts as being left early.
    bool done = false;
    // Runs for a normal return, an exception and a destroyed frame alike; done is what tells the
    // normal return from the others.
    ~Flag() {
        if (!done) flag = true;
    }
};

// Puts the status in as a number and the message in unescaped, so the message must be plain text
// without quotes or backslashes. With 405 and "method not allowed" this gives 55 bytes, with 413
// and "request body too large" 59 bytes, the lengths that AnswerBytesAreExact expects.
http::Response shaped_error(int status, std::string_view message) {
    return http::Response::json(status, R"({"error":{"status":)" + std::to_string(status) + R"(,"message":")" +
                                            std::string(message) + R"("}})");
}

// The closure holds its own copy of the text and copies it into each answer, so the handler can be
// called repeatedly. The coroutine reads the text through the closure, not from its frame, so the
// closure must stay alive while a call runs.
http::Handler say(std::string text) {
    return [text](http::Request&) -> asio::awaitable<http::Response> { co_return http::Response::text(200, text); };
}

// Two groups as the gateway builds them: a guarded one, and one with a catch-all.
http::Router gateway_like_router() {
    // The first group sets no error body, so its 405 is plain text, while the second group's
    // errors go through shaped_error. The table in the routing test tells the two apart by exactly
    // this.
    http::Router router;
    router.group()
        .route("GET", "/v1/models", say("models"))
        .route("POST", "/v1/_vorn/notify", say("notified"))
        .guard([](const http::Request& r) -> std::optional<http::Response> {
            // Returning a response ends the request here, before its handler; returning nullopt
            // lets it go on.
            if (r.headers.contains("x-deny")) return http::Response::text(401, "denied");
            return std::nullopt;
        });
    router.group()
        .route("GET", "/health", say("healthy"))
        .route("POST", "/v1/messages", say("messages"))
        .catch_all([](http::Request& r) -> asio::awaitable<http::Response> {
            // Answers with the path and not the target, so a query must be missing from the text:
            // "/some/other?x=1" comes back as "/some/other".
            co_return http::Response::text(200, "catch-all " + r.method + " " + r.path);
        })
        .error_body(shaped_error);
    return router;
}

// Sends one request per table row through the client and compares status and body; each handler
// answers with a text of its own, so the body shows which route was taken.
TEST_F(HttpTest, RoutesGuardsMethodsAndTheCatchAll) {
    serve(gateway_like_router());
    struct Case {
        std::string method, target;
        // Adds the header that the first group's guard refuses.
        bool deny;
        int status;
        std::string body;
    };
    // Two neighbouring rows fix the order of checks: POST /v1/models is a 405 without the deny
    // header and a 401 with it. GET /v1/messages shows that a known path with the wrong method is
    // a 405 and does not fall through to the catch-all of its own group.
    const Case cases[] = {
        {"GET", "/v1/models", false, 200, "models"},
        {"GET", "/v1/models?limit=1", false, 200, "models"},  // matched without the query
        {"POST", "/v1/models", false, 405, "method not allowed"},
        {"POST", "/v1/models", true, 401, "denied"},          // the guard runs before the 405
        {"GET", "/v1/models", true, 401, "denied"},
        {"GET", "/v1/messages", false, 405, R"({"error":{"status":405,"message":"method not allowed"}})"},
        {"POST", "/v1/messages", false, 200, "messages"},
        {"POST", "/v1/chat/completions", false, 200, "catch-all POST /v1/chat/completions"},
        {"DELETE", "/some/other?x=1", false, 200, "catch-all DELETE /some/other"},
        {"GET", "/health", true, 200, "healthy"},              // no guard on the second group
        {"GET", "/v1/models/", false, 200, "catch-all GET /v1/models/"},  // paths are exact
    };
    for (const auto& c : cases) {
        http::ClientRequest req;
        req.method = c.method;
        req.url = url(c.target);
        if (c.deny) req.headers.add("x-deny", "1");
        auto res = fetch(req);
        // Must stop the test here, since the lines below read through the result, which holds an
        // error and no response when the fetch failed.
        ASSERT_TRUE(res) << c.method << " " << c.target << ": " << res.error().message;
        EXPECT_EQ(res->status(), c.status) << c.method << " " << c.target;
        EXPECT_EQ(res->body, c.body) << c.method << " " << c.target;
        // A 405 has to name the permitted methods, in both groups.
        if (c.status == 405) {
            EXPECT_TRUE(res->head.headers.contains("allow"));
        }
    }
}

// The handler writes what it received into its answer, joined by "|", so a single string
// comparison covers method, target, path, query, body, headers and peer.
TEST_F(HttpTest, HandlersSeeTheWholeRequestAndHeadersKeepTheirOrder) {
    http::Router router;
    router.group().catch_all([](http::Request& r) -> asio::awaitable<http::Response> {
        std::string seen = r.method + "|" + r.target + "|" + r.path + "|" + r.query + "|" + r.body + "|";
        // Collects both "x-multi" and "X-Multi", since names are matched without regard to case,
        // in the order they were sent: "one,two,".
        for (const auto& v : r.headers.get_all("x-multi")) seen += std::string(v) + ",";
        // Looked up as X-CASE although it is sent as X-Case, a second check of the case-blind
        // lookup. The peer's port differs from run to run, so the answer tells only whether it is
        // nonzero.
        seen += "|" + std::string(r.headers.get_or("X-CASE", "")) + "|" + r.peer.address + "|" +
                (r.peer.loopback ? "loopback" : "remote") + "|" + (r.peer.port != 0 ? "port" : "no port");
        http::Response res = http::Response::text(201, seen);
        // The two cookies are added with another header between them: they must both survive
        // instead of being merged or overwritten, and the first must stay ahead of the second.
        res.headers.add("set-cookie", "a=1");
        res.headers.add("x-between", "b");
        res.headers.add("set-cookie", "c=3");
        co_return res;
    });
    serve(std::move(router));
    http::ClientRequest req;
    req.method = "PUT";
    // The query holds an escaped space that must reach the handler as "%20", undecoded, in the
    // target and in the query.
    req.url = url("/a/b?x=1&y=%20");
    req.headers.add("x-multi", "one");
    req.headers.add("X-Case", "kept");
    req.headers.add("X-Multi", "two");
    req.body = "payload";
    auto res = fetch(req);
    ASSERT_TRUE(res) << res.error().message;
    EXPECT_EQ(res->status(), 201);
    EXPECT_EQ(res->body, "PUT|/a/b?x=1&y=%20|/a/b|x=1&y=%20|payload|one,two,|kept|127.0.0.1|loopback|port");
    std::vector<std::string> order;
    // Picks out just the headers the handler added, so that others the server writes do not
    // disturb the comparison.
    for (const auto& h : res->head.headers)
        if (h.name == "set-cookie" || h.name == "x-between") order.push_back(std::string(h.name) + "=" + std::string(h.value));
    // Repeats keep their relative order (Beast places a repeat right after the earlier ones).
    EXPECT_EQ(order, (std::vector<std::string>{"set-cookie=a=1", "set-cookie=c=3", "x-between=b"}));
}

// A connection keeps its request, its head memory and its trace from one request to the next:
// each request still sees only its own method, target, query, headers and body, heads larger
// than what the connection keeps are read and written whole, and the head limit holds on a
// connection that has served requests before.
TEST_F(HttpTest, RequestsOnOneKeptAliveConnectionSeeOnlyTheirOwnHeads) {
    // Echoes each header it finds, so a field left over from an earlier request on the connection
    // would show up in the body of a later one.
    http::Router router;
    router.group().catch_all([](http::Request& r) -> asio::awaitable<http::Response> {
        std::string seen = r.method + "|" + r.target + "|" + r.path + "|" + r.query + "|" + r.body + "|";
        // Leaves x-big out of the body, which keeps the expected texts short; its value is checked
        // through the answer header instead.
        for (const auto& h : r.headers)
            if (!http::iequals(h.name, "x-big")) seen += std::string(h.name) + "=" + std::string(h.value) + ",";
        http::Response res = http::Response::text(200, seen);
        // A big request header comes back as a big answer header.
        if (auto big = r.headers.get("x-big")) res.headers.add("x-big-back", *big);
        co_return res;
    });
    serve(std::move(router));

    // 20 KiB in one field, meant to be more than the connection keeps for a head, on the way in as
    // well as on the way out.
    const std::string big(20 * 1024, 'b');
    struct Row {
        std::string request;
        std::string body;  // the answer's body
        // Whether the answer must carry the big header. It is true for the first row alone, so a
        // copy in a later answer would be a leftover.
        bool big_back = false;
    };
    // Each row drops something the one before had: the second has no query and no X-One, the third
    // no body, X-Two or Content-Length. The last asks for the connection to be closed, which is
    // what lets read_all() return.
    const std::vector<Row> rows = {
        {"GET /first?a=1 HTTP/1.1\r\nHost: x\r\nX-One: 1\r\nX-Big: " + big + "\r\n\r\n",
         "GET|/first?a=1|/first|a=1||Host=x,X-One=1,", true},
        {"POST /second HTTP/1.1\r\nHost: x\r\nX-Two: 2\r\nContent-Length: 5\r\n\r\nhello",
         "POST|/second|/second||hello|Host=x,X-Two=2,Content-Length=5,"},
        {"GET /third HTTP/1.1\r\nHost: y\r\n\r\n", "GET|/third|/third|||Host=y,"},
        {"DELETE /fourth?b=2&c HTTP/1.1\r\nHost: z\r\nConnection: close\r\n\r\n",
         "DELETE|/fourth?b=2&c|/fourth|b=2&c||Host=z,Connection=close,"},
    };
    // Joined and sent in one go, so later requests can already lie in the server's buffer while an
    // earlier one is handled.
    std::string all;
    for (const auto& row : rows) all += row.request;
    RawConnection raw(server->port());
    raw.send(all);
    const std::string answers = raw.read_all();
    // Start of the current answer. Each round finds the blank line that ends the head, skips its 4
    // bytes and then the expected body length, which lands on the next status line. A body of the
    // wrong length therefore also upsets the rounds after it.
    std::size_t at = 0;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.request.substr(0, 40));
        const auto head_end = answers.find("\r\n\r\n", at);
        ASSERT_NE(head_end, std::string::npos) << answers.substr(at);
        const std::string head = answers.substr(at, head_end - at);
        EXPECT_TRUE(head.starts_with("HTTP/1.1 200 OK")) << head.substr(0, 200);
        EXPECT_NE(head.find("Content-Length: " + std::to_string(row.body.size())), std::string::npos) << head.substr(0, 300);
        // Compares two truth values, so it fails both when the big header is missing from the
        // first answer and when it appears in a later one.
        EXPECT_EQ(head.find("x-big-back: " + big) != std::string::npos, row.big_back);
        EXPECT_EQ(answers.substr(head_end + 4, row.body.size()), row.body);
        at = head_end + 4 + row.body.size();
    }
    // Nothing may follow the last answer, such as stray body bytes.
    EXPECT_EQ(at, answers.size());

    // The head limit still holds after requests that fitted.
    RawConnection second(server->port());
    // A small request that is served comes first, then a head of more than 300 KiB on the same
    // connection.
    second.send("GET /ok HTTP/1.1\r\nHost: x\r\n\r\nGET / HTTP/1.1\r\nHost: x\r\nX-Big: " +
                std::string(300 * 1024, 'a') + "\r\n\r\n");
    const std::string both = second.read_all();
    EXPECT_TRUE(both.starts_with("HTTP/1.1 200")) << both.substr(0, 200);
    // The search starts at offset 10, inside the first status line, so it can match only a later
    // answer.
    EXPECT_NE(both.find("HTTP/1.1 431", 10), std::string::npos) << both.substr(0, 400);
}

// Covers both sides of the default cap. The handler answers with the body's size and not the body,
// so the accepted case does not send 64 MiB back.
TEST_F(HttpTest, BodiesAboveTheCapGet413InTheGroupsShape) {
    http::Router router;
    router.group()
        .catch_all([](http::Request& r) -> asio::awaitable<http::Response> {
            co_return http::Response::text(200, std::to_string(r.body.size()));
        })
        .error_body(shaped_error);
    serve(std::move(router));  // the default cap: 64 MiB
    // The refusal must have the shape of the group that the path belongs to, although no handler
    // of that group runs.
    const std::string too_large = R"({"error":{"status":413,"message":"request body too large"}})";
    {
        // Announced too large: refused before any of it is read.
        RawConnection raw(server->port());
        // 67108865 is 64 * 1024 * 1024 + 1, one byte over the cap. No body byte is sent, so a
        // server that waited for the body before refusing would not answer here.
        raw.send("POST /v1/chat/completions HTTP/1.1\r\nHost: x\r\nContent-Length: 67108865\r\n\r\n");
        std::string answer = raw.read_all();
        EXPECT_TRUE(answer.starts_with("HTTP/1.1 413")) << answer;
        EXPECT_NE(answer.find(too_large), std::string::npos) << answer;
    }
    {
        // Exactly at the cap is accepted.
        http::ClientRequest req;
        req.method = "POST";
        req.url = url("/x");
        // 67,108,864 bytes, the cap itself: the limit is inclusive.
        req.body.assign(64u * 1024u * 1024u, 'a');
        auto res = fetch(req);
        ASSERT_TRUE(res) << res.error().message;
        EXPECT_EQ(res->body, std::to_string(64u * 1024u * 1024u));
    }
}

TEST_F(HttpTest, ChunkedBodiesAboveTheCapAndExpectContinue) {
    http::Router router;
    router.group()
        .catch_all([](http::Request& r) -> asio::awaitable<http::Response> {
            co_return http::Response::text(200, "got " + r.body);
        })
        .error_body(shaped_error);
    http::ServerOptions options;
    // A small cap makes it possible to write the bodies out by hand.
    options.body_limit = 10;
    serve(std::move(router), options);
    {
        RawConnection raw(server->port());
        // Two chunks of 8 bytes: each is under the cap of 10, their sum of 16 is not. Without a
        // Content-Length the excess can be noticed only while the chunks are being read.
        raw.send("POST /x HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n8\r\n12345678\r\n8\r\n12345678\r\n0\r\n\r\n");
        std::string answer = raw.read_all();
        EXPECT_TRUE(answer.starts_with("HTTP/1.1 413")) << answer;
        EXPECT_NE(answer.find("request body too large"), std::string::npos) << answer;
    }
    {
        RawConnection raw(server->port());
        // Holds the body back until the interim answer has come, as a client that sends Expect
        // does. A server that waited for the 5 bytes first would leave both sides waiting.
        raw.send("POST /x HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n");
        std::string interim = raw.read_until("\r\n\r\n");
        EXPECT_TRUE(interim.starts_with("HTTP/1.1 100 Continue\r\n")) << interim;
        raw.send("hello");
        // Waits for the text of the body and not for a blank line, since the final head ends in
        // one before its body has come.
        std::string answer = raw.read_until("got hello");
        EXPECT_NE(answer.find("HTTP/1.1 200"), std::string::npos) << answer;
        EXPECT_NE(answer.find("got hello"), std::string::npos) << answer;
    }
}

// Checks a path with a GET route alone, one with a HEAD route of its own, and one with neither.
TEST_F(HttpTest, HeadReachesTheGetRouteOfItsPath) {
    http::Router router;
    // Taken by reference, so the routes are added to the group inside the router. It must not be
    // used after the router has been moved into serve().
    auto& g = router.group();
    // Puts the method in its answer to show what the handler sees: for a HEAD request it is
    // "HEAD", so the text is "got HEAD", 8 bytes, where "got GET" would be 7.
    g.route("GET", "/get", [](http::Request& r) -> asio::awaitable<http::Response> {
        co_return http::Response::text(200, "got " + r.method);
    });
    g.route("GET", "/both", [](http::Request&) -> asio::awaitable<http::Response> {
        co_return http::Response::text(200, "get");
    });
    // Answers 204 where the GET route answers 200, so the status shows that the path's own HEAD
    // route is preferred.
    g.route("HEAD", "/both", [](http::Request&) -> asio::awaitable<http::Response> {
        co_return http::Response::text(204, "");
    });
    g.route("POST", "/post", [](http::Request&) -> asio::awaitable<http::Response> {
        co_return http::Response::text(200, "posted");
    });
    serve(std::move(router));
    struct Row {
        const char* path;
        int status;
        // An empty string means that no length is checked.
        const char* length;
    };
    // A path with just a POST route gets 405 for HEAD: the fallback goes to GET routes and no
    // others.
    for (const Row& row : {Row{"/get", 200, "8"}, Row{"/both", 204, ""}, Row{"/post", 405, ""}}) {
        RawConnection raw(server->port());
        // Asks for the connection to be closed, so that read_all() ends and would also have taken
        // in a body sent by mistake.
        raw.send("HEAD " + std::string(row.path) + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
        std::string answer = raw.read_all();
        EXPECT_TRUE(answer.starts_with("HTTP/1.1 " + std::to_string(row.status))) << answer;
        EXPECT_TRUE(answer.ends_with("\r\n\r\n")) << answer;  // no body
        if (*row.length) {
            EXPECT_NE(answer.find("Content-Length: " + std::string(row.length)), std::string::npos) << answer;
        }
    }
}

// Runs several cases against one server: HEAD, an interim answer and pipelining first, then heads
// and fields beyond their limits.
TEST_F(HttpTest, HeadInterimAndPipelinedRequests) {
    http::Router router;
    router.group().catch_all([](http::Request& r) -> asio::awaitable<http::Response> {
        co_return http::Response::text(200, "body of " + r.method);
    });
    serve(std::move(router));
    http::ClientRequest head;
    head.method = "HEAD";
    head.url = url("/x");
    auto res = fetch(head);
    ASSERT_TRUE(res) << res.error().message;
    EXPECT_EQ(res->body, "");
    // "body of HEAD" is 12 bytes: the length tells what a body would have been, although none is
    // sent.
    EXPECT_EQ(res->head.headers.get_or("content-length", ""), "12");
    // The client skips the server's "100 Continue" and reads the real answer, on the same
    // connection as before.
    http::ClientRequest post;
    post.method = "POST";
    post.url = url("/x");
    post.headers.add("expect", "100-continue");
    post.body = "data";
    res = fetch(post);
    ASSERT_TRUE(res) << res.error().message;
    EXPECT_EQ(res->status(), 200);
    EXPECT_EQ(res->body, "body of POST");
    // One connection for both fetches. It could be reused only because the HEAD answer left no
    // unread body on it and the interim answer was taken off before the final one.
    EXPECT_EQ(client->connections_opened(), 1u);

    // Two requests sent at once are both answered, in order.
    RawConnection raw(server->port());
    // Just the second request asks for the close, so both answers must be written before the
    // connection ends.
    raw.send("GET /a HTTP/1.1\r\nHost: x\r\n\r\nDELETE /b HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    std::string both = raw.read_all();
    auto first = both.find("body of GET");
    auto second = both.find("body of DELETE");
    EXPECT_NE(first, std::string::npos) << both;
    EXPECT_NE(second, std::string::npos) << both;
    EXPECT_LT(first, second);

    // An oversized head is refused.
    RawConnection big(server->port());
    // Larger than the limit for a whole head, unlike the single fields tried below, which are too
    // long by themselves.
    big.send("GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(300 * 1024, 'a') + "\r\n\r\n");
    EXPECT_TRUE(big.read_all().starts_with("HTTP/1.1 431"));

    // A field longer than a field list holds (65,533 bytes) inside a head under its limit is
    // refused the same way, read from the socket or parsed from what a request before it
    // brought along, and the server goes on answering.
    struct Long {
        // The whole field line without its line end, so size() counts the name, the colon and the
        // space too.
        std::string field;
        // Sends a small request in front in the same write, so that the head under test can be
        // parsed from bytes already read.
        bool pipelined;
        const char* answer;
    };
    // The first two rows sit on either side of the boundary: a value of 65,533 bytes is served,
    // one more byte is refused. The rest go well beyond it, by value and by name, each read fresh
    // and pipelined.
    const Long longs[] = {
        {"X-Long: " + std::string(65533, 'v'), false, "HTTP/1.1 200"},
        {"X-Long: " + std::string(65534, 'v'), false, "HTTP/1.1 431"},
        {"X-Long: " + std::string(200 * 1024, 'v'), false, "HTTP/1.1 431"},
        {"X-Long: " + std::string(200 * 1024, 'v'), true, "HTTP/1.1 431"},
        {"X-" + std::string(70000, 'n') + ": v", false, "HTTP/1.1 431"},
        {"X-" + std::string(70000, 'n') + ": v", true, "HTTP/1.1 431"},
    };
    for (const auto& l : longs) {
        SCOPED_TRACE(std::to_string(l.field.size()) + (l.pipelined ? " pipelined" : ""));
        RawConnection one(server->port());
        const std::string request = "GET /a HTTP/1.1\r\nHost: x\r\n" + l.field + "\r\nConnection: close\r\n\r\n";
        one.send(l.pipelined ? "GET /a HTTP/1.1\r\nHost: x\r\n\r\n" + request : request);
        std::string answers = one.read_all();
        if (l.pipelined) {
            ASSERT_TRUE(answers.starts_with("HTTP/1.1 200")) << answers.substr(0, 200);
            // Drops the answer to the small request in front: searching from position 1 skips its
            // own status line and finds the next one.
            answers = answers.substr(answers.find("HTTP/1.1", 1));
        }
        EXPECT_TRUE(answers.starts_with(l.answer)) << answers.substr(0, 200);
    }
    // A new connection, since the refused ones have ended: the refusals must not have harmed the
    // server itself.
    RawConnection after(server->port());
    after.send("GET /a HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    EXPECT_TRUE(after.read_all().find("body of GET") != std::string::npos);
}

// Sends a preflight and a plain request, then looks at the trace events of both.
TEST_F(HttpTest, CorsAnswersPreflightsAndTraceKeepsNoHeaderValues) {
    std::atomic<int> handled{0};
    // Guards traces, which the server's callback fills from a worker thread while the test reads
    // it.
    std::mutex mutex;
    std::vector<http::TraceEvent> traces;
    http::Router router;
    // Matches any path and method, so it would count the preflight too if the server passed it on.
    // It answers 500 to show below that error answers carry the CORS header as well.
    router.group().catch_all([&](http::Request&) -> asio::awaitable<http::Response> {
        ++handled;
        co_return http::Response::text(500, "oops");
    });
    http::ServerOptions options;
    options.cors = true;
    options.trace = [&](const http::TraceEvent& e) {
        std::lock_guard lock(mutex);
        traces.push_back(e);
    };
    serve(std::move(router), options);

    http::ClientRequest pre;
    // A preflight is an OPTIONS request with an origin and the method it asks about.
    pre.method = "OPTIONS";
    pre.url = url("/v1/messages");
    pre.headers.add("origin", "https://page.example");
    pre.headers.add("access-control-request-method", "POST");
    pre.headers.add("access-control-request-headers", "x-api-key");
    auto res = fetch(pre);
    ASSERT_TRUE(res) << res.error().message;
    EXPECT_EQ(res->status(), 200);
    EXPECT_EQ(res->head.headers.get_or("access-control-allow-origin", ""), "*");
    EXPECT_EQ(res->head.headers.get_or("access-control-allow-methods", ""), "*");
    EXPECT_EQ(res->head.headers.get_or("access-control-allow-headers", ""), "*");
    EXPECT_EQ(handled, 0) << "no handler runs for a preflight";

    http::ClientRequest plain;
    // Carries a key in the query and another in a header; the trace must show the bare path.
    plain.url = url("/v1/models?key=sk-secret");
    plain.headers.add("authorization", "Bearer sk-secret");
    res = fetch(plain);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status(), 500);
    EXPECT_EQ(res->head.headers.get_or("access-control-allow-origin", ""), "*");
    EXPECT_EQ(handled, 1);

    // The client can have its answer before the trace event is stored, so this waits for both
    // events. The lambda takes the mutex itself, so the lock for the checks below must come after
    // the wait: taking it earlier would deadlock.
    ASSERT_TRUE(eventually([&] {
        std::lock_guard lock(mutex);
        return traces.size() == 2;
    }));
    std::lock_guard lock(mutex);
    EXPECT_EQ(traces[0].method, "OPTIONS");
    EXPECT_EQ(traces[0].status, 200);
    EXPECT_EQ(traces[1].method, "GET");
    EXPECT_EQ(traces[1].path, "/v1/models") << "no query in the trace";
    EXPECT_EQ(traces[1].status, 500);
    // Completed means that the answer was written to its end; a 500 from a handler still counts as
    // completed.
    EXPECT_TRUE(traces[1].completed);
    EXPECT_TRUE(traces[1].peer.loopback);
}

// Covers a stream that ends well and two that break off after part of the body has gone out.
TEST_F(HttpTest, StreamedBodiesArriveAsProducedAndCanBeBrokenOff) {
    http::Router router;
    router.group()
        .route("GET", "/stream",
               [](http::Request&) -> asio::awaitable<http::Response> {
                   co_return http::Response::streaming(
                       200, {{"content-type", "text/event-stream"}}, [](http::BodyWriter& w) -> asio::awaitable<void> {
                           co_await w.write("data: 1\n\n");
                           // The pause separates the two writes in time, so that they are not
                           // received as one chunk.
                           co_await core::sleep_for(100ms);
                           co_await w.write("data: 2\n\n");
                       });
               })
        .route("GET", "/broken", [](http::Request&) -> asio::awaitable<http::Response> {
            co_return http::Response::streaming(200, {}, [](http::BodyWriter& w) -> asio::awaitable<void> {
                co_await w.write("partial");
                // The status has been sent by now and cannot be changed, so breaking the body off
                // is the way left to tell the client that the answer is incomplete.
                w.abort();
            });
        })
        .route("GET", "/throws", [](http::Request&) -> asio::awaitable<http::Response> {
            co_return http::Response::streaming(200, {}, [](http::BodyWriter& w) -> asio::awaitable<void> {
                co_await w.write("partial");
                // An exception that leaves the producer must look to the client just like abort(),
                // and must not reach beyond this connection.
                throw std::runtime_error("producer failed");
            });
        });
    serve(std::move(router));

    // Runs the coroutine on the runtime and blocks the test thread until it has a result. The
    // closure is a temporary that lives to the end of this full expression, so its captures stay
    // valid for the whole run.
    auto chunks = runtime.block_on([&]() -> asio::awaitable<std::vector<std::string>> {
        std::vector<std::string> out;
        http::ClientRequest req;
        req.url = url("/stream");
        auto stream = co_await client->send(req);
        // Returns an empty list on failure, which the comparison below then reports.
        if (!stream) co_return out;
        for (;;) {
            auto chunk = co_await stream->next_chunk();
            // Two ends in one test: the outer value is missing on an error, the inner one at the
            // regular end of the body.
            if (!chunk || !*chunk) break;
            out.push_back(**chunk);
        }
        co_return out;
    }());
    EXPECT_EQ(chunks, (std::vector<std::string>{"data: 1\n\n", "data: 2\n\n"})) << "each write reaches the client on its own";

    for (const char* target : {"/broken", "/throws"}) {
        http::ClientRequest req;
        req.url = url(target);
        auto res = fetch(req);
        ASSERT_FALSE(res) << target;
        // The error must be of the body kind: head and status arrived in order, and the break came
        // later.
        EXPECT_EQ(res.error().kind, http::ErrorKind::Body) << target << ": " << res.error().message;
    }
    // The server still answers afterwards.
    auto again = runtime.block_on([&]() -> asio::awaitable<int> {
        http::ClientRequest req;
        req.url = url("/stream");
        auto r = co_await client->fetch(req);
        // -1 stands for a failed fetch, which no status can be mistaken for.
        co_return r ? r->status() : -1;
    }());
    EXPECT_EQ(again, 200);
}

// Checks two ways of leaving: dropping a stream that is being read, and a head time-out while the
// handler still works.
TEST_F(HttpTest, AClientThatGoesAwayCancelsTheProducerAndTheHandler) {
    std::atomic<bool> producer_cancelled{false};
    std::atomic<bool> handler_cancelled{false};
    std::atomic<bool> handler_started{false};
    http::Router router;
    router.group()
        .route("GET", "/events",
               [&](http::Request&) -> asio::awaitable<http::Response> {
                   co_return http::Response::streaming(200, {}, [&](http::BodyWriter& w) -> asio::awaitable<void> {
                       // Lives in the producer's frame. The loop below has no normal end, so the
                       // flag is set whenever the producer is stopped.
                       Flag mark{producer_cancelled};
                       for (;;) {
                           co_await w.write("data: tick\n\n");
                           co_await core::sleep_for(20ms);
                       }
                   });
               })
        .route("GET", "/slow", [&](http::Request&) -> asio::awaitable<http::Response> {
            Flag mark{handler_cancelled};
            // Set before the long wait, so the test can tell a handler that was cancelled from one
            // that did not run at all.
            handler_started = true;
            // Far longer than the test: the handler can leave this wait in time only by being
            // cancelled.
            co_await core::sleep_for(std::chrono::hours(1));
            mark.done = true;
            co_return http::Response::text(200, "late");
        });
    serve(std::move(router));

    // Read one event, then drop the response: the connection closes.
    runtime.block_on([&]() -> asio::awaitable<void> {
        http::ClientRequest req;
        req.url = url("/events");
        auto stream = co_await client->send(req);
        // EXPECT and a separate co_return, because the ASSERT macros use a plain return, which a
        // coroutine does not allow.
        EXPECT_TRUE(stream);
        if (!stream) co_return;
        auto first = co_await stream->next_chunk();
        EXPECT_TRUE(first && *first);
    }());
    EXPECT_TRUE(eventually([&] { return producer_cancelled.load(); })) << "the producer saw the client go away";

    // A client that gives up on a handler still working on the head.
    http::ClientRequest req;
    req.url = url("/slow");
    // Long enough for the request to reach the handler and short enough that the client soon gives
    // up and closes the connection.
    req.timeouts.head = 150ms;
    auto res = fetch(req);
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error().kind, http::ErrorKind::Timeout);
    EXPECT_TRUE(handler_started);
    EXPECT_TRUE(eventually([&] { return handler_cancelled.load(); })) << "the handler was cancelled";
    // Beyond the cancelled work, the connections themselves must be gone from the server's count.
    EXPECT_TRUE(eventually([&] { return server->connections() == 0; }));
}

// Each connection lives on one worker thread from accept to close, upstream calls of its
// requests included, and the connections are spread over the workers.
TEST_F(HttpTest, ConnectionsAreSpreadOverWorkersAndEachStaysOnItsWorker) {
    // With a single worker the connections could not be spread, and the last check would have no
    // meaning.
    ASSERT_GE(runtime.io_threads(), 2u);
    std::mutex mutex;
    std::vector<std::thread::id> threads;  // index: the tag handed out in the answer
    // Gives each thread a small tag in order of first use: the first one seen is "t0", a second
    // "t1", and the first again "t0". It is called from several workers, so the list is searched
    // and extended under one lock.
    auto thread_tag = [&] {
        std::lock_guard lock(mutex);
        auto id = std::this_thread::get_id();
        for (std::size_t i = 0; i < threads.size(); ++i)
            if (threads[i] == id) return "t" + std::to_string(i);
        threads.push_back(id);
        return "t" + std::to_string(threads.size() - 1);
    };
    http::Router router;
    router.group()
        .route("GET", "/where",
               [&](http::Request& r) -> asio::awaitable<http::Response> {
                   // Writes the tag, ";", the query and a closing ".". The mark at the end lets
                   // the reader know that it has the whole answer.
                   co_return http::Response::text(200, thread_tag() + ";" + r.query + ".");
               })
        .route("GET", "/relay", [&](http::Request& r) -> asio::awaitable<http::Response> {
            // An upstream call and a timer resume the request on its own thread.
            const auto before = std::this_thread::get_id();
            http::ClientRequest inner;
            inner.url = url("/where");
            auto answer = co_await client->fetch(inner);
            // Taken right after the fetch and before the timer, so a move caused by either of them
            // is noticed.
            const bool same_after_upstream = std::this_thread::get_id() == before;
            co_await core::sleep_for(1ms);
            const bool same_after_timer = std::this_thread::get_id() == before;
            // A failed upstream call gives "moved" as well, so it cannot pass unnoticed.
            std::string tag = answer && same_after_upstream && same_after_timer ? thread_tag() : "moved";
            co_return http::Response::text(200, tag + ";" + r.query + ".");
        });
    serve(std::move(router));

    constexpr int connections = 6;
    constexpr int requests = 4;
    std::vector<std::unique_ptr<RawConnection>> raw;
    for (int c = 0; c < connections; ++c) {
        // The connections are opened before the first request and kept, so they exist side by side
        // when they are given to the workers.
        raw.push_back(std::make_unique<RawConnection>(server->port()));
        ASSERT_TRUE(raw.back()->connected());
    }
    std::vector<std::vector<std::string>> tags(connections);
    // Goes round the connections within each request number, so requests of different connections
    // alternate instead of one connection being finished first.
    for (int r = 0; r < requests; ++r) {
        for (int c = 0; c < connections; ++c) {
            const std::string n = "n=" + std::to_string(r);
            // Even requests ask for the thread directly, odd ones go through an upstream call and
            // a timer, on the same connection.
            const char* path = r % 2 == 0 ? "/where?" : "/relay?";
            raw[c]->send("GET " + (path + n) + " HTTP/1.1\r\nhost: x\r\n\r\n");
            // The number in the query makes the end mark differ from request to request, so an
            // answer read earlier does not match.
            const std::string all = raw[c]->read_until(";" + n + ".");
            const auto end = all.rfind(";" + n + ".");
            ASSERT_NE(end, std::string::npos) << "connection " << c << " request " << r << ": " << all;
            // Looks back from the mark for the blank line that ends the head. For a body "t1;n=2."
            // the text between the two is "t1".
            const auto start = all.rfind("\r\n\r\n", end);
            ASSERT_NE(start, std::string::npos);
            tags[c].push_back(all.substr(start + 4, end - start - 4));
        }
    }
    std::set<std::string> used;
    for (int c = 0; c < connections; ++c) {
        for (const auto& t : tags[c]) {
            EXPECT_NE(t, "moved") << "a request of connection " << c << " resumed on another thread";
            // Comparing with the connection's first tag shows that it stayed put, without saying
            // which worker it must have.
            EXPECT_EQ(t, tags[c].front()) << "connection " << c << " changed threads";
        }
        used.insert(tags[c].front());
    }
    // Asks just for more than one worker, not for an even spread.
    EXPECT_GT(used.size(), 1u) << "every connection was served by one thread";
}

// Follows one server through a stop with work in progress, a restart, a stop that has to cut a
// request, and a new server object on the same port.
TEST_F(HttpTest, StopClosesTheListenerAtOnceAndLetsBusyRequestsFinish) {
    std::atomic<int> started{0};
    // Builds a new router for each server, since a server takes the router over. The counter is
    // shared by them and goes on from one to the next.
    auto make_router = [&] {
        http::Router router;
        router.group()
            .route("GET", "/slow",
                   [&](http::Request&) -> asio::awaitable<http::Response> {
                       ++started;
                       co_await core::sleep_for(300ms);
                       co_return http::Response::text(200, "finished");
                   })
            .route("GET", "/forever", [&](http::Request&) -> asio::awaitable<http::Response> {
                ++started;
                co_await core::sleep_for(std::chrono::hours(1));
                co_return http::Response::text(200, "never");
            })
            .route("GET", "/health", say("ok"));
        return router;
    };
    server = std::make_unique<http::Server>(runtime, make_router());
    // Port 0 lets the system choose a free port; the result is kept because port() returns 0 after
    // the stop.
    auto port = server->start("127.0.0.1", 0);
    ASSERT_TRUE(port);

    std::promise<http::ClientResult<http::ClientResponse>> slow_result;
    // Kept in a named variable: the spawned coroutine uses the captures through this closure,
    // which must live until the result is set.
    auto slow_call = [&]() -> asio::awaitable<void> {
        http::ClientRequest req;
        req.url = url("/slow");
        slow_result.set_value(co_await client->fetch(req));
    };
    // Spawned and not blocked on, so that the test thread is free to stop the server while the
    // request is running.
    runtime.spawn(slow_call());
    // Without this wait stop() could come before the request had reached its handler, and there
    // would be no busy request to let finish.
    ASSERT_TRUE(eventually([&] { return started == 1; }));
    // An idle keep-alive connection is closed at once.
    RawConnection idle(*port);
    ASSERT_TRUE(idle.connected());

    server->stop();
    EXPECT_FALSE(server->running());
    // A stopped server reports port 0, so the next check has to use the saved number.
    EXPECT_EQ(server->port(), 0);
    RawConnection refused(*port);
    EXPECT_FALSE(refused.connected()) << "the listener is closed on return from stop()";
    EXPECT_EQ(idle.read_all(), "") << "the idle connection was closed";

    // Blocks until the fetch has ended, which also means that slow_call no longer uses its
    // captures.
    auto slow = slow_result.get_future().get();
    ASSERT_TRUE(slow) << slow.error().message;
    EXPECT_EQ(slow->body, "finished") << "the busy request finished within the grace period";
    // The answer tells the client that this connection cannot be used for another request.
    EXPECT_EQ(slow->head.headers.get_or("connection", ""), "close");
    // stop() returns while the busy request may still be running; wait() lets that end before the
    // same object is started again.
    server->wait();

    // Start again on the same port, with the same server object, then with a new one.
    auto again = server->start("127.0.0.1", *port);
    ASSERT_TRUE(again) << again.error().text();
    EXPECT_EQ(*again, *port);
    auto health = get("/health");
    ASSERT_TRUE(health);
    EXPECT_EQ(health->body, "ok");

    // A request still busy when the grace period ends is cut.
    std::promise<http::ClientResult<http::ClientResponse>> forever_result;
    auto forever_call = [&]() -> asio::awaitable<void> {
        http::ClientRequest req;
        req.url = url("/forever");
        forever_result.set_value(co_await client->fetch(req));
    };
    runtime.spawn(forever_call());
    // 2, because the counter still holds the 1 from /slow.
    ASSERT_TRUE(eventually([&] { return started == 2; }));
    const auto before = std::chrono::steady_clock::now();
    // The handler would run for an hour, so this grace period is certain to end first.
    server->stop(200ms);
    auto cut = forever_result.get_future().get();
    EXPECT_FALSE(cut);
    // A loose upper bound: well above the 200 ms of grace, to bear a slow machine, and far below
    // the hour.
    EXPECT_LT(std::chrono::steady_clock::now() - before, 3s);
    server->wait();
    EXPECT_EQ(server->connections(), 0u);

    // The assignment destroys the former server, already stopped and waited for, before the new
    // one binds the same port.
    server = std::make_unique<http::Server>(runtime, make_router());
    auto third = server->start("127.0.0.1", *port);
    ASSERT_TRUE(third) << third.error().text();
    health = get("/health");
    ASSERT_TRUE(health);
    EXPECT_EQ(health->body, "ok");
}

// A busy request cut at the end of the grace period has its work cancelled, also when its
// client has already sent the next request (the socket then tells nothing more until the cut).
TEST_F(HttpTest, ACutRequestIsCancelledAlsoWhenItsClientSentTheNextOne) {
    std::atomic<bool> started{false};
    std::atomic<bool> cancelled{false};
    http::Router router;
    router.group()
        .route("GET", "/forever",
               [&](http::Request&) -> asio::awaitable<http::Response> {
                   Flag mark{cancelled};
                   started = true;
                   co_await core::sleep_for(std::chrono::hours(1));
                   mark.done = true;
                   co_return http::Response::text(200, "never");
               })
        .route("GET", "/health", say("ok"));
    serve(std::move(router));
    // Both orders in which the next request can arrive: in the same write as the busy one, or
    // after its handler has started.
    for (const bool with_first : {true, false}) {
        SCOPED_TRACE(with_first ? "sent with the first" : "sent during its work");
        // Reset before the connection is made, so that nothing from the round before can satisfy
        // the waits.
        started = false;
        cancelled = false;
        RawConnection raw(server->port());
        ASSERT_TRUE(raw.connected());
        const std::string next = "GET /health HTTP/1.1\r\nhost: x\r\n\r\n";
        raw.send("GET /forever HTTP/1.1\r\nhost: x\r\n\r\n" + (with_first ? next : ""));
        ASSERT_TRUE(eventually([&] { return started.load(); }));
        if (!with_first) raw.send(next);
        server->stop(100ms);
        EXPECT_TRUE(eventually([&] { return cancelled.load(); })) << "the work was not cancelled";
        // Neither request gets an answer: the first is cut, and the waiting one must not be served
        // after it.
        EXPECT_EQ(raw.read_all(), "");
        server->wait();
        EXPECT_EQ(server->connections(), 0u);
        // Starts the same server again on a new free port for the next round, which reads the port
        // anew.
        ASSERT_TRUE(server->start("127.0.0.1", 0));
    }
}

// Checks that a child process does not inherit the listening or the accepted socket, which would
// keep them open after the server has closed its own.
TEST_F(HttpTest, AProgramStartedMeanwhileDoesNotKeepTheListenerOpen) {
    http::Router router;
    router.group().route("GET", "/health", say("ok"));
    server = std::make_unique<http::Server>(runtime, std::move(router));
    auto port = server->start("127.0.0.1", 0);
    ASSERT_TRUE(port);
    RawConnection served(*port);
    ASSERT_TRUE(served.connected());
    // A child started while the server listens (and holds a connection) inherits every
    // descriptor not marked close-on-exec.
    pid_t child = -1;
    // posix_spawnp takes an array of pointers to non-const char, so the arguments are local arrays
    // and not string literals.
    char sleep_arg[] = "sleep";
    char seconds[] = "30";
    char* argv[] = {sleep_arg, seconds, nullptr};
    // Passes no file actions, so nothing but the close-on-exec marks decides which descriptors the
    // child gets. The child sleeps longer than the checks need and is killed and reaped below.
    ASSERT_EQ(::posix_spawnp(&child, "sleep", nullptr, nullptr, argv, environ), 0);
    server->stop();
    RawConnection refused(*port);
    EXPECT_FALSE(refused.connected()) << "the child holds the listener";
    // The connection is closed, not left open until the receive time-out.
    EXPECT_EQ(served.read_all(), "");
    // A connection that simply falls silent would give an empty read too; this tells a time-out
    // from a real close.
    EXPECT_FALSE(served.timed_out()) << "the child holds the accepted connection";
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    server->wait();
}

// Checks what start() reports for a taken port and for a malformed address, then listens on IPv6.
TEST_F(HttpTest, ListenErrorsAndIpv6Loopback) {
    serve(gateway_like_router());
    http::Server second(runtime, gateway_like_router());
    auto taken = second.start("127.0.0.1", server->port());
    ASSERT_FALSE(taken);
    EXPECT_EQ(taken.error().os_code, EADDRINUSE);
    EXPECT_EQ(taken.error().message, "Address already in use");
    EXPECT_EQ(taken.error().address, "127.0.0.1:" + std::to_string(server->port()));

    auto bad = second.start("not-an-address", 0);
    ASSERT_FALSE(bad);
    // The text is not an address, so no system call failed and there is no system error code to
    // report.
    EXPECT_EQ(bad.error().os_code, 0);

    http::Server v6(runtime, gateway_like_router());
    auto port = v6.start("::1", 0);
    // Skips only when the machine lacks the address; a different error still fails on the next
    // line.
    if (!port && port.error().os_code == EADDRNOTAVAIL) GTEST_SKIP() << "no IPv6 loopback here";
    ASSERT_TRUE(port) << port.error().text();
    http::ClientRequest req;
    // In a URL an IPv6 address stands in brackets, which keeps its colons apart from the one
    // before the port.
    req.url = "http://[::1]:" + std::to_string(*port) + "/health";
    auto res = fetch(req);
    ASSERT_TRUE(res) << res.error().message;
    EXPECT_EQ(res->body, "healthy");
    v6.stop();
    // start() takes the address in brackets as well, here on the port that was given up just
    // before.
    auto bracketed = v6.start("[::1]", *port);
    ASSERT_TRUE(bracketed) << bracketed.error().text();
    // Brackets are added to an IPv6 address alone; an IPv4 address passes through unchanged.
    EXPECT_EQ(http::bracket_host("::1"), "[::1]");
    EXPECT_EQ(http::bracket_host("127.0.0.1"), "127.0.0.1");
}

// A client that hangs up while a later request of a kept-alive connection is being worked on
// is noticed just as on a connection's first request: the handler, or the producer of a
// streamed answer, is cancelled.
TEST_F(HttpTest, AHangUpDuringALaterRequestOfAKeptAliveConnectionCancelsItsWork) {
    std::atomic<bool> started{false};
    std::atomic<bool> cancelled{false};
    std::atomic<int> served{0};
    http::Router router;
    router.group()
        .route("GET", "/fast",
               [&](http::Request&) -> asio::awaitable<http::Response> {
                   // The running number and the final dot let the client wait for precisely this
                   // answer before it sends the next request.
                   co_return http::Response::text(200, "fast " + std::to_string(++served) + ".");
               })
        .route("GET", "/slow",
               [&](http::Request&) -> asio::awaitable<http::Response> {
                   // Shares its flag with the /events producer below, which is possible because
                   // each round asks for just one of the two.
                   Flag mark{cancelled};
                   started = true;
                   co_await core::sleep_for(std::chrono::hours(1));
                   mark.done = true;
                   co_return http::Response::text(200, "late");
               })
        .route("GET", "/events", [&](http::Request&) -> asio::awaitable<http::Response> {
            co_return http::Response::streaming(200, {}, [&](http::BodyWriter& w) -> asio::awaitable<void> {
                Flag mark{cancelled};
                co_await w.write("data: tick\n\n");
                // Set after the first write, so started means here that the streamed answer is
                // already under way.
                started = true;
                co_await core::sleep_for(std::chrono::hours(1));
                mark.done = true;
            });
        });
    serve(std::move(router));

    struct Case {
        int earlier;       // requests answered on the connection before the one the client leaves
        const char* path;  // the one it leaves
        bool at_once;      // it closes right after sending it: the close may come in with its bytes
    };
    for (const Case c : {Case{1, "/slow", false}, Case{2, "/slow", false}, Case{1, "/events", false},
                         Case{2, "/events", false}, Case{0, "/slow", true}, Case{1, "/slow", true},
                         Case{1, "/events", true}}) {
        SCOPED_TRACE(std::string(c.path) + " after " + std::to_string(c.earlier) + (c.at_once ? ", closed at once" : ""));
        started = false;
        cancelled = false;
        // Begins again at 0 for each connection, since the expected texts are counted from 1.
        served = 0;
        RawConnection raw(server->port());
        ASSERT_TRUE(raw.connected());
        for (int i = 1; i <= c.earlier; ++i) {
            raw.send("GET /fast HTTP/1.1\r\nhost: x\r\n\r\n");
            const std::string mark = "fast " + std::to_string(i) + ".";
            ASSERT_NE(raw.read_until(mark).find(mark), std::string::npos);
        }
        raw.send(std::string("GET ") + c.path + " HTTP/1.1\r\nhost: x\r\n\r\n");
        if (!c.at_once) {
            ASSERT_TRUE(eventually([&] { return started.load(); }));
            // The work must still be running before the client leaves, or the check after the
            // close would prove nothing.
            EXPECT_FALSE(cancelled.load());
        }
        raw.close();
        // Matters for the rows that close at once: a request that came in whole is still started,
        // even when the close arrives together with it.
        EXPECT_TRUE(eventually([&] { return started.load(); }));
        EXPECT_TRUE(eventually([&] { return cancelled.load(); })) << "the work was not cancelled";
        EXPECT_TRUE(eventually([&] { return server->connections() == 0; }));
    }
}

// A kept-alive client whose requests a handler passes on to an upstream over a pooled
// connection (this server again): once the connections are made, no read on either side of
// either connection is tried before its socket has something for it.
TEST_F(HttpTest, KeptAliveRequestsPassedOnUpstreamMakeNoReceiveThatFindsNothing) {
    std::atomic<int> served{0};
    http::Router router;
    router.group()
        .route("GET", "/answer", say("upstream answer"))
        .route("GET", "/via", [&](http::Request&) -> asio::awaitable<http::Response> {
            http::ClientRequest r;
            r.url = url("/answer");
            auto res = co_await client->fetch(std::move(r));
            // A failed upstream call gives a text without the expected mark, so ask() returns
            // false and the test stops.
            if (!res) co_return http::Response::text(502, res.error().message);
            co_return http::Response::text(200, "via " + res->body + " " + std::to_string(++served) + ".");
        });
    serve(std::move(router));
    RawConnection raw(server->port());
    ASSERT_TRUE(raw.connected());
    // One exchange: sends a request and waits for the answer with number n. The handler counts up
    // from 1, so the calls must be made with 1, 2, 3 and so on.
    auto ask = [&](int n) {
        raw.send("GET /via HTTP/1.1\r\nhost: x\r\n\r\n");
        const std::string mark = "via upstream answer " + std::to_string(n) + ".";
        return raw.read_until(mark).find(mark) != std::string::npos;
    };
    // The first exchange makes the connections; a new socket's first read is tried at once.
    ASSERT_TRUE(ask(1));
    // The counter is not reset, so the check uses the difference from this point, after both
    // connections are made and have been used once.
    const auto tries = http::quiet_reads_found_nothing();
    // Runs from 2 to 40, which makes the 39 requests named in the message.
    for (int n = 2; n <= 40; ++n) ASSERT_TRUE(ask(n)) << "request " << n;
    EXPECT_EQ(http::quiet_reads_found_nothing() - tries, 0u) << "receives that found nothing over 39 requests";
    // The upstream connection was reused throughout; a new one would have brought a first read
    // that is tried at once.
    EXPECT_EQ(client->connections_opened(), 1u);
}

// A request sent while the one before it is still being worked on waits its turn: both are
// answered, in order, on the same connection, whether it came with the first or later.
TEST_F(HttpTest, ARequestSentDuringTheWorkOfTheOneBeforeIsAnsweredAfterIt) {
    std::atomic<bool> started{false};
    std::atomic<bool> release{false};
    http::Router router;
    router.group()
        .route("GET", "/held",
               [&](http::Request&) -> asio::awaitable<http::Response> {
                   // Tells the test that the request is being worked on, so what is sent from then
                   // on arrives during the work.
                   started = true;
                   while (!release) co_await core::sleep_for(2ms);
                   co_return http::Response::text(200, "held done.");
               })
        .route("GET", "/next", say("next done."));
    serve(std::move(router));

    const std::string held = "GET /held HTTP/1.1\r\nhost: x\r\n\r\n";
    const std::string next = "GET /next HTTP/1.1\r\nhost: x\r\n\r\n";
    // The two fields place the extra bytes before or after the moment the handler starts.
    struct Case {
        std::string with_first;  // sent together with the held request
        std::string during;      // sent once its handler runs
    };
    const Case cases[] = {
        {"", next},
        {next, ""},
        {"", next.substr(0, 10)},  // only a part at first: the rest comes after the answer
        {"", next + next},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.with_first + "|" + c.during);
        // Both are reset before the request goes out: a release left true would let the handler
        // finish without waiting.
        started = false;
        release = false;
        RawConnection raw(server->port());
        ASSERT_TRUE(raw.connected());
        raw.send(held + c.with_first);
        ASSERT_TRUE(eventually([&] { return started.load(); }));
        raw.send(c.during);
        release = true;
        // Just the third case has 10 bytes here, "GET /next ". Its remainder goes out after the
        // release, so the server has to keep the first part and join the two.
        if (c.during.size() == 10) raw.send(next.substr(10));
        // Counts the extra /next requests of the case: 2 for the row that sends it twice, 1 for
        // the others.
        const int expected_next = c.during == next + next ? 2 : 1;
        // Every answer is there, in order, and the connection still serves.
        raw.send("GET /next HTTP/1.1\r\nhost: x\r\nconnection: close\r\n\r\n");
        const std::string all = raw.read_all();
        const auto first = all.find("held done.");
        ASSERT_NE(first, std::string::npos) << all;
        // Counts the matches from the held answer onwards. Stepping on by one after a match keeps
        // find() from returning the same place again.
        std::size_t at = first, count = 0;
        while ((at = all.find("next done.", at)) != std::string::npos) ++count, ++at;
        // One more than the case sent, for the closing request above: 3 in the last row, 2 in the
        // others.
        EXPECT_EQ(count, static_cast<std::size_t>(expected_next + 1)) << all;
        EXPECT_LT(first, all.find("next done.")) << all;
    }
}

// The wait for the next request goes on from the watch on the client during the work before:
// a request sent while the answer before it is still being written is answered after it, a
// hang-up then ends the connection, and a connection whose buffer grew for a large head goes
// on serving.
TEST_F(HttpTest, TheNextRequestIsReadWhileTheAnswerBeforeIsWritten) {
    // More than the socket buffers of both ends hold: the answer's write waits for the reader.
    const std::size_t big_size = 24u * 1024u * 1024u;
    std::mutex mutex;
    std::vector<http::TraceEvent> traces;
    http::Router router;
    router.group()
        .route("GET", "/big",
               [&](http::Request&) -> asio::awaitable<http::Response> {
                   // "big done.\n" is 10 bytes, so the body is exactly big_size and its last bytes
                   // mark the end of the answer.
                   co_return http::Response::text(200, std::string(big_size - 10, 'b') + "big done.\n");
               })
        .route("GET", "/next", say("next done."));
    http::ServerOptions options;
    options.trace = [&](const http::TraceEvent& e) {
        std::lock_guard lock(mutex);
        traces.push_back(e);
    };
    serve(std::move(router), options);

    const std::string next = "GET /next HTTP/1.1\r\nhost: x\r\n\r\n";
    std::string large_fields;  // 100 KiB of fields: more than the connection's buffer keeps
    // Five fields of 20 KiB each: together they make the head large, while each stays below the
    // limit for a single field.
    for (int i = 0; i < 5; ++i) large_fields += "x-big-" + std::to_string(i) + ": " + std::string(20 * 1024, 'h') + "\r\n";
    struct Case {
        const char* name;
        std::string first;  // the request whose answer is being written
        bool hang_up;       // the client leaves during that answer instead of sending the next
    };
    const Case cases[] = {
        {"during a large answer", "GET /big HTTP/1.1\r\nhost: x\r\n\r\n", false},
        {"hang-up during a large answer", "GET /big HTTP/1.1\r\nhost: x\r\n\r\n", true},
        {"after a large head", "GET /next HTTP/1.1\r\nhost: x\r\n" + large_fields + "\r\n", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        {
            // Held just for this block. The trace callback takes the same mutex, so the lock must
            // be free again before requests are sent.
            std::lock_guard lock(mutex);
            traces.clear();
        }
        RawConnection raw(server->port());
        ASSERT_TRUE(raw.connected());
        raw.send(c.first);
        // The answer has started: its work is over.
        ASSERT_FALSE(raw.read_at_least(1).empty());
        // The client closes with nearly the whole answer unread. The server has to notice this
        // during the write, drop the connection and report the answer as not completed.
        if (c.hang_up) {
            raw.close();
            EXPECT_TRUE(eventually([&] { return server->connections() == 0; }));
            std::lock_guard lock(mutex);
            ASSERT_EQ(traces.size(), 1u);
            EXPECT_FALSE(traces[0].completed);
            continue;
        }
        // Sent while the server is still held up in writing the large answer, since the client has
        // taken in little of it so far.
        raw.send(next);
        raw.send("GET /next HTTP/1.1\r\nhost: x\r\nconnection: close\r\n\r\n");
        const std::string all = raw.read_all();
        std::size_t at = 0, count = 0;
        while ((at = all.find("next done.", at)) != std::string::npos) ++count, ++at;
        const bool big = c.first.starts_with("GET /big");
        // Two /next requests follow the first one. In the last row the first is a /next as well,
        // and its answer is among the bytes read_all() returns, so the count there is 3.
        EXPECT_EQ(count, big ? 2u : 3u);
        if (big) {
            ASSERT_GE(all.size(), big_size);
            // The large answer must be finished before the next one begins; bytes of the two must
            // not mix.
            EXPECT_LT(all.find("big done.\n"), all.find("next done."));
        }
        EXPECT_TRUE(eventually([&] { return server->connections() == 0; }));
        std::lock_guard lock(mutex);
        // One event for each of the three requests, the first one included.
        ASSERT_EQ(traces.size(), 3u);
        for (const auto& t : traces) EXPECT_TRUE(t.completed);
    }
}

// Workers stopped while a kept-alive connection waits for its next request leave nothing
// behind (the check of the leak detector).
TEST_F(HttpTest, WorkersStoppedWhileAConnectionWaitsForItsNextRequest) {
    http::Router router;
    router.group().route("GET", "/next", say("next done."));
    serve(std::move(router));
    RawConnection raw(server->port());
    ASSERT_TRUE(raw.connected());
    raw.send("GET /next HTTP/1.1\r\nhost: x\r\n\r\n");
    // Once the answer is complete, the server has nothing left to do on this connection but wait
    // for another request.
    ASSERT_NE(raw.read_until("next done.").find("next done."), std::string::npos);
    // Stops the workers with the connection still open. join() then returns when their threads
    // have ended, so what the waiting read held must have been released by the shutdown itself.
    runtime.stop();
    runtime.join();
}

// A streamed answer's head is held back for its hold, to go out with the first body bytes; when
// the hold ends first, the head goes out on its own. On a kept-alive connection each answer gets
// its own hold, longer or shorter than the one before.
TEST_F(HttpTest, AHeldHeadGoesOutWhenItsHoldEndsOnEveryAnswerOfAConnection) {
    // Lets the producer go on; the test sets it once it has seen the head arrive alone.
    std::atomic<bool> release{false};
    http::Router router;
    router.group().route("GET", "/held", [&](http::Request& r) -> asio::awaitable<http::Response> {
        const bool wait = r.query.ends_with("wait");
        // wait is captured by copy because the body is produced after the handler has returned and
        // its locals are gone. release belongs to the test and may be captured by reference.
        http::Response res = http::Response::streaming(200, {}, [&, wait](http::BodyWriter& w) -> asio::awaitable<void> {
            while (wait && !release) co_await core::sleep_for(2ms);
            // Writes the last bytes and ends the body in one step, so the final chunk follows
            // directly.
            co_await w.write_end("body");
        });
        // stoi reads the leading digits and stops at the first other character: "20-wait" gives a
        // hold of 20 ms.
        res.head_hold = std::chrono::milliseconds(std::stoi(r.query));
        co_return res;
    });
    serve(std::move(router));

    // Written out as bytes, so a header too many or in another order would fail the comparison.
    const std::string head = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
    const std::string body = "4\r\nbody\r\n0\r\n\r\n";
    struct Case {
        const char* query;
        bool head_alone;  // the body waits until the head has come
    };
    // The first hold is far longer than the client waits for a byte: a later, shorter hold
    // must not wait for it.
    const Case cases[] = {{"60000", false}, {"20-wait", true}, {"40-wait", true}, {"60000", false}, {"10-wait", true}};
    RawConnection raw(server->port());
    ASSERT_TRUE(raw.connected());
    // Collects what the connection must have delivered since it was opened, because
    // read_at_least() counts from the beginning and not from the last call.
    std::string expected;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query);
        release = false;
        raw.send(std::string("GET /held?") + c.query + " HTTP/1.1\r\nhost: x\r\n\r\n");
        // The producer is still waiting here, so the head can arrive only because its hold has
        // ended. Releasing it before this check would let head and body come together.
        if (c.head_alone) {
            expected += head;
            EXPECT_EQ(raw.read_at_least(expected.size()), expected) << "the head did not come on its own";
            release = true;
        }
        expected += c.head_alone ? body : head + body;
        // For the rows with 60000 the body is ready at once and must take the head along long
        // before the hold is over.
        ASSERT_EQ(raw.read_at_least(expected.size()), expected);
    }
}

// The exact bytes of the answers the server writes: a whole answer, its HEAD, streamed ones
// (chunked, with a length, on HTTP/1.0), and the error answers written before a body is read.
TEST_F(HttpTest, AnswerBytesAreExact) {
    http::Router router;
    router.group()
        .route("GET", "/whole",
               [](http::Request&) -> asio::awaitable<http::Response> {
                   http::Response r = http::Response::text(201, "hello");
                   r.headers.add("x-one", "1");
                   r.headers.add("X-Two", "a b");
                   // Headers that would split the head or end it early never go out.
                   r.headers.add("x-split", "a\r\nInjected: 1");
                   // A bare line feed is refused like a full line end, since some readers take it
                   // as the end of a line.
                   r.headers.add("x-lf", "a\nb");
                   // The length is given because the NUL would end the text otherwise: 5 letters
                   // and the NUL make 6. The next line does the same for a value of 3 bytes.
                   r.headers.add(std::string_view("x-nul\0", 6), "v");
                   r.headers.add("x-nul-value", std::string_view("a\0b", 3));
                   co_return r;
               })
        .route("GET", "/chunks",
               [](http::Request&) -> asio::awaitable<http::Response> {
                   co_return http::Response::streaming(
                       200, {{"content-type", "text/event-stream"}, {"cache-control", "no-cache"}},
                       [](http::BodyWriter& w) -> asio::awaitable<void> {
                           co_await w.write("data: 1\n\n");
                           // 300 is 12c in hexadecimal, the size that must stand before this
                           // chunk. The first write is 9 bytes, the last 3.
                           co_await w.write(std::string(300, 'x'));
                           co_await w.write_end("end");
                       });
               })
        .route("GET", "/sized",
               [](http::Request&) -> asio::awaitable<http::Response> {
                   // The handler announces the length itself, so the body goes out without chunk
                   // framing. The two writes of 3 bytes have to add up to the 6 it named.
                   co_return http::Response::streaming(200, {{"content-length", "6"}},
                                                       [](http::BodyWriter& w) -> asio::awaitable<void> {
                                                           co_await w.write("abc");
                                                           co_await w.write("def");
                                                       });
               })
        .route("POST", "/upload", say("stored"))
        // More than a socket takes at once: the rest goes out as the client reads.
        .route("GET", "/big",
               [](http::Request&) -> asio::awaitable<http::Response> {
                   // 6u << 20 is 6,291,456, the Content-Length expected below.
                   co_return http::Response::text(200, std::string(6u << 20, 'b'));
               })
        .route("GET", "/big-chunk",
               [](http::Request&) -> asio::awaitable<http::Response> {
                   co_return http::Response::streaming(200, {}, [](http::BodyWriter& w) -> asio::awaitable<void> {
                       // The same size as a single chunk: 6,291,456 is 600000 in hexadecimal.
                       co_await w.write(std::string(6u << 20, 'c'));
                       co_await w.write("tail");
                   });
               })
        .error_body(shaped_error);
    http::ServerOptions options;
    // The upload row sends 9 bytes, one more than this.
    options.body_limit = 8;
    serve(std::move(router), options);

    struct Case {
        std::string request;
        std::string answer;
    };
    // Used for HTTP/1.1 only. The HTTP/1.0 row expects the same data without sizes, since that
    // version knows no chunks and the body ends with the connection.
    const std::string chunked_body = "9\r\ndata: 1\n\n\r\n12c\r\n" + std::string(300, 'x') + "\r\n3\r\nend\r\n0\r\n\r\n";
    // Names the handler sets keep their spelling, as in "content-type" and "X-Two"; the ones the
    // server adds are "Connection", "Content-Length" and "Transfer-Encoding". The 404 for an
    // unknown path is plain text because it belongs to no group, while the 405 and the 413 take
    // the group's shape.
    const Case cases[] = {
        {"GET /whole HTTP/1.1\r\nhost: x\r\n\r\n",
         "HTTP/1.1 201 Created\r\ncontent-type: text/plain; charset=utf-8\r\nx-one: 1\r\nX-Two: a b\r\n"
         "Content-Length: 5\r\n\r\nhello"},
        {"HEAD /whole HTTP/1.1\r\nhost: x\r\n\r\n",
         "HTTP/1.1 201 Created\r\ncontent-type: text/plain; charset=utf-8\r\nx-one: 1\r\nX-Two: a b\r\n"
         "Content-Length: 5\r\n\r\n"},
        {"GET /whole HTTP/1.1\r\nhost: x\r\nconnection: close\r\n\r\n",
         "HTTP/1.1 201 Created\r\ncontent-type: text/plain; charset=utf-8\r\nx-one: 1\r\nX-Two: a b\r\n"
         "Connection: close\r\nContent-Length: 5\r\n\r\nhello"},
        {"GET /whole HTTP/1.0\r\n\r\n",
         "HTTP/1.0 201 Created\r\ncontent-type: text/plain; charset=utf-8\r\nx-one: 1\r\nX-Two: a b\r\n"
         "Content-Length: 5\r\n\r\nhello"},
        {"GET /chunks HTTP/1.1\r\nhost: x\r\n\r\n",
         "HTTP/1.1 200 OK\r\ncontent-type: text/event-stream\r\ncache-control: no-cache\r\n"
         "Transfer-Encoding: chunked\r\n\r\n" + chunked_body},
        {"HEAD /chunks HTTP/1.1\r\nhost: x\r\n\r\n",
         "HTTP/1.1 200 OK\r\ncontent-type: text/event-stream\r\ncache-control: no-cache\r\n"
         "Content-Length: 0\r\n\r\n"},
        {"GET /chunks HTTP/1.0\r\n\r\n",
         "HTTP/1.0 200 OK\r\ncontent-type: text/event-stream\r\ncache-control: no-cache\r\n\r\n"
         "data: 1\n\n" + std::string(300, 'x') + "end"},
        {"GET /sized HTTP/1.1\r\nhost: x\r\n\r\n", "HTTP/1.1 200 OK\r\ncontent-length: 6\r\n\r\nabcdef"},
        {"GET /nowhere HTTP/1.1\r\nhost: x\r\n\r\n",
         "HTTP/1.1 404 Not Found\r\ncontent-type: text/plain; charset=utf-8\r\nContent-Length: 9\r\n\r\nnot found"},
        {"DELETE /whole HTTP/1.1\r\nhost: x\r\n\r\n",
         "HTTP/1.1 405 Method Not Allowed\r\ncontent-type: application/json\r\nallow: GET\r\nContent-Length: 55\r\n\r\n"
         R"({"error":{"status":405,"message":"method not allowed"}})"},
        {"POST /upload HTTP/1.1\r\nhost: x\r\ncontent-length: 9\r\n\r\n123456789",
         "HTTP/1.1 413 Payload Too Large\r\ncontent-type: application/json\r\nConnection: close\r\n"
         "Content-Length: 59\r\n\r\n" R"({"error":{"status":413,"message":"request body too large"}})"},
        {"GET /big HTTP/1.1\r\nhost: x\r\n\r\n",
         "HTTP/1.1 200 OK\r\ncontent-type: text/plain; charset=utf-8\r\nContent-Length: 6291456\r\n\r\n" +
             std::string(6u << 20, 'b')},
        {"GET /big-chunk HTTP/1.1\r\nhost: x\r\n\r\n",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n600000\r\n" + std::string(6u << 20, 'c') +
             "\r\n4\r\ntail\r\n0\r\n\r\n"},
        {"BROKEN\r\n\r\n",
         "HTTP/1.1 400 Bad Request\r\ncontent-type: text/plain; charset=utf-8\r\nConnection: close\r\n"
         "Content-Length: 17\r\n\r\nmalformed request"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.request);
        RawConnection raw(server->port());
        ASSERT_TRUE(raw.connected());
        raw.send(c.request);
        // The same answer again on the kept-alive connection, byte for byte.
        const bool again = c.request.find("HTTP/1.0") == std::string::npos &&
                           c.request.find("close") == std::string::npos &&
                           c.answer.find("Connection: close") == std::string::npos;
        // Sent without waiting for the first answer. The rows left out are those whose connection
        // ends after one answer: HTTP/1.0, a request for close, and answers that announce a close
        // themselves.
        if (again) raw.send(c.request);
        const std::string want = again ? c.answer + c.answer : c.answer;
        // (A large answer is compared whole, not printed.)
        const std::string got = raw.read_at_least(want.size());
        // Failure output prints both strings, which is of use for a short answer but not for one
        // of several megabytes.
        if (want.size() < 4096) {
            EXPECT_EQ(got, want);
        } else {
            EXPECT_TRUE(got == want) << "got " << got.size() << " bytes of " << want.size();
        }
    }
}

}  // namespace
}  // namespace vorn::test
