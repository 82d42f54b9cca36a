// The JSON body reader of the login and command routes: what it refuses before any handler
// runs (and so before the command route looks at the token), and what it lets through.

#include <mutex>

#include "webui/bodies.hpp"
#include "webui_fixture.hpp"

namespace vorn::test {
namespace {

using Value = core::json::Value;

// Posts bodies to a running test server and fixes the status, the text and the accepted shapes of
// the body reader. A table of refused bodies goes to the login and the command route alike, as
// they share the checks but look for their own fields; a second table holds bodies that must get
// through. The last test puts a recording dispatcher behind the server to see the name and
// arguments that parsing produced. The helpers build bodies on both sides of the limits: 127 and
// 128 levels, 2,097,152 and 2,097,153 bytes.
constexpr std::string_view deserialize = "Failed to deserialize the JSON body into the target type: ";
constexpr std::string_view parse = "Failed to parse the request body as JSON: ";

// nested(3) gives `[[]]` as args: two arrays inside the object make three levels. With 1 there
// would be no value after `"args":`, so levels must be at least 2 for valid JSON.
std::string nested(int levels) {
    // An invoke body whose outer object is level 1 and whose args add levels - 1 arrays.
    return R"({"cmd":"x","args":)" + std::string(levels - 1, '[') + std::string(levels - 1, ']') + "}";
}

// A valid body of exactly `size` bytes.
std::string padded(std::string_view head, std::size_t size) {
    // The head is an object left open, without its closing brace, because one more member is
    // joined to it.
    std::string body = std::string(head) + R"(,"pad":")";
    // The 2 is the closing quote and brace added below. The 20-byte head `{"cmd":"x","key":"k"`
    // grows to 28 with the pad member's start, so a size of 2,097,153 takes 2,097,123 letters. A
    // size too small for the head would wrap around, as the subtraction is unsigned.
    body += std::string(size - body.size() - 2, 'p');
    return body + "\"}";
}

// The routes have separate answers because one body can fail on different fields: `{}` lacks `key`
// for login and `cmd` for invoke. An empty answer skips the comparison of the text, while status
// and content type are still checked.
struct Refusal {
    const char* name;
    std::optional<std::string> content_type;
    std::string body;
    int status;
    std::string login;   // the exact answer at /api/login ("" when the row is for invoke only)
    std::string invoke;  // the exact answer at /api/invoke (no token given)
};

TEST_F(WebUiTest, BodiesAreRefusedBeforeTheHandlerRuns) {
    start();
    const std::string json_type = "Expected request with `Content-Type: application/json`";
    const std::string too_big = "Failed to buffer the request body: length limit exceeded";
    // The rows also fix the order of the checks: oversized text/plain gets 413 and not 415, so
    // length comes before type, and type before parsing. Columns count from 1. In the row with
    // members given twice, invoke stops at the colon after the second `cmd`, column 17, while
    // login passes over both and stops after the second `key`, column 37.
    const std::vector<Refusal> rows = {
        {"text/plain", "text/plain", R"({"cmd":"x","key":"k"})", 415, json_type, json_type},
        {"no content type", std::nullopt, R"({"cmd":"x","key":"k"})", 415, json_type, json_type},
        {"json as a parameter only", "text/plain; x=application/json", R"({"cmd":"x","key":"k"})", 415, json_type,
         json_type},
        {"over 2 MiB, even as text", "text/plain", std::string(2'097'153, ' '), 413, too_big, too_big},
        {"over 2 MiB", "application/json", padded(R"({"cmd":"x","key":"k")", 2'097'153), 413, too_big, too_big},
        {"not JSON", "application/json", "{", 400, std::string(parse) + "EOF while parsing an object at line 1 column 1",
         std::string(parse) + "EOF while parsing an object at line 1 column 1"},
        {"trailing text", "application/json", R"({"cmd":"x","key":"k"} x)", 400,
         std::string(parse) + "trailing characters at line 1 column 23",
         std::string(parse) + "trailing characters at line 1 column 23"},
        {"128 levels", "application/json", nested(128), 400, "", ""},
        {"empty object", "application/json", "{}", 422,
         std::string(deserialize) + "missing field `key` at line 1 column 2",
         std::string(deserialize) + "missing field `cmd` at line 1 column 2"},
        {"name in capitals", "application/json", R"({"CMD":"x","KEY":"k"})", 422,
         std::string(deserialize) + "missing field `key` at line 1 column 21",
         std::string(deserialize) + "missing field `cmd` at line 1 column 21"},
        {"member twice", "application/json", R"({"cmd":"a","cmd":"b","key":"a","key":"b"})", 422,
         std::string(deserialize) + "key: duplicate field `key` at line 1 column 37",
         std::string(deserialize) + "cmd: duplicate field `cmd` at line 1 column 17"},
        {"not a string", "application/json", R"({"cmd":5,"key":5})", 422,
         std::string(deserialize) + "key: invalid type: integer `5`, expected a string at line 1 column 16",
         std::string(deserialize) + "cmd: invalid type: integer `5`, expected a string at line 1 column 8"},
        {"null name", "application/json", R"({"cmd":null,"key":null})", 422,
         std::string(deserialize) + "key: invalid type: null, expected a string at line 1 column 22",
         std::string(deserialize) + "cmd: invalid type: null, expected a string at line 1 column 11"},
        {"empty array", "application/json", "[]", 422,
         std::string(deserialize) + "invalid length 0, expected struct LoginRequest with 1 element at line 1 column 2",
         std::string(deserialize) + "invalid length 0, expected struct InvokeRequest with 2 elements at line 1 column 2"},
        {"array too long", "application/json", R"(["c",1,2])", 422,
         std::string(deserialize) + "invalid length 3, expected fewer elements in array at line 1 column 9",
         std::string(deserialize) + "invalid length 3, expected fewer elements in array at line 1 column 9"},
        {"array element not a string", "application/json", "[5]", 422,
         std::string(deserialize) + "[0]: invalid type: integer `5`, expected a string at line 1 column 2",
         std::string(deserialize) + "[0]: invalid type: integer `5`, expected a string at line 1 column 2"},
        {"a number", "application/json", "5", 422,
         std::string(deserialize) + "invalid type: integer `5`, expected struct LoginRequest at line 1 column 1",
         std::string(deserialize) + "invalid type: integer `5`, expected struct InvokeRequest at line 1 column 1"},
    };
    for (const auto& row : rows) {
        for (const char* route : {"/api/login", "/api/invoke"}) {
            Call c;
            c.path = route;
            c.content_type = row.content_type;
            c.body = row.body;
            RawResponse r;
            if (row.status == 413) {
                // The answer comes after the head: the body is not sent, so the refusal is
                // read without racing the connection's close.
                Connection conn(web->port());
                std::string text = request_text(c);
                // find gives the start of the blank line, and the 4 keeps its `\r\n\r\n`. The
                // server thus gets a complete head and no byte of the body, and must refuse on the
                // head alone.
                conn.send(text.substr(0, text.find("\r\n\r\n") + 4));
                r = parse_response(conn.read_all());
            } else {
                r = call(c);
            }
            // A row makes two requests, so a failure has to name the route as well as the row.
            SCOPED_TRACE(std::string(row.name) + " at " + route);
            EXPECT_EQ(r.status, row.status);
            // Reader refusals are plain text, unlike the JSON object with which the command route
            // turns down a missing token.
            EXPECT_EQ(r.headers.get_or("content-type", ""), "text/plain; charset=utf-8");
            const std::string& want = std::string_view(route) == "/api/login" ? row.login : row.invoke;
            if (!want.empty()) {
                EXPECT_EQ(r.body, want);
            }
            // Also covers the nesting row, which gives no exact text: a 400 must still begin as a
            // parse failure.
            if (row.status == 400) {
                EXPECT_TRUE(r.body.starts_with(parse)) << r.body;
            }
        }
    }
    // Checks the reason that the table leaves open. 128 levels is one too many; nested(127) is
    // accepted in the last test.
    auto deep = post_json("/api/invoke", nested(128));
    EXPECT_NE(deep.body.find("recursion limit exceeded"), std::string::npos) << deep.body;
}

// The reader refuses with 400, 413, 415 or 422, so the 200 from login and the 401 from the command
// route both show that a body got past it.
TEST_F(WebUiTest, BodiesThatPassTheReader) {
    start();
    struct Row {
        const char* name;
        std::string content_type;
        std::string login;
        std::string invoke;
    };
    // The last row sits exactly on the limit, 2 * 1024 * 1024 = 2,097,152 bytes; one byte more is
    // refused in the table above.
    const std::vector<Row> rows = {
        {"json suffix", "application/vnd.x+json", R"({"key":"mint-proxy-tok"})", R"({"cmd":"x"})"},
        {"letter case and parameters", "Application/JSON; charset=utf-8", R"({"key":"mint-proxy-tok"})",
         R"({"cmd":"x"})"},
        {"extra members", "application/json", R"({"key":"mint-proxy-tok","x":[1,{"y":2}]})",
         R"({"cmd":"x","extra":[1,{"y":2}]})"},
        {"array form", "application/json", R"(["mint-proxy-tok"])", R"(["get_config"])"},
        {"exactly 2 MiB", "application/json", padded(R"({"key":"mint-proxy-tok")", 2'097'152),
         padded(R"({"cmd":"x")", 2'097'152)},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Call c;
        c.content_type = row.content_type;
        c.path = "/api/login";
        c.body = row.login;
        // The key is the right one in each row, so 200 also shows that it was read correctly, from
        // a member or from an array element.
        EXPECT_EQ(call(c).status, 200);
        // The body passed the reader; the command route then wants its token.
        c.path = "/api/invoke";
        c.body = row.invoke;
        auto r = call(c);
        EXPECT_EQ(r.status, 401);
        EXPECT_EQ(r.body, R"({"error":"unauthorized","ok":false})");
    }
}

TEST_F(WebUiTest, CommandsGetTheirNameAndArgumentsAsRead) {
    struct Seen {
        std::mutex mutex;
        std::vector<std::pair<std::string, Value>> calls;
    };
    // Shared between the test and the dispatcher's capture, so the record stays alive as long as
    // either needs it.
    auto seen = std::make_shared<Seen>();
    webui::WebUiOptions options;
    options.dispatcher = [seen](commands::AppRuntime, std::string name, Value args,
                                http::Peer) -> boost::asio::awaitable<webui::CommandResult> {
        // Nothing is awaited after this, so the lock is not held across a suspension.
        std::lock_guard lock(seen->mutex);
        seen->calls.emplace_back(std::move(name), std::move(args));
        co_return Value(nullptr);
    };
    start(std::move(options));
    std::string token = login("mint-proxy-tok");
    ASSERT_FALSE(token.empty());
    struct Row {
        std::string body;
        std::string cmd;
        std::string args;  // compact JSON
    };
    const std::vector<Row> rows = {
        {R"({"\u0063md":"x"})", "x", "null"},
        {R"(["get_config"])", "get_config", "null"},
        {R"({"cmd":"x","extra":[1,{"y":2}]})", "x", "null"},
        {R"({"cmd":"x","args":null})", "x", "null"},
        {R"({"args":{"b":1,"a":2},"cmd":"y"})", "y", R"({"b":1,"a":2})"},
        {R"(["c",[1,"s"]])", "c", R"([1,"s"])"},
        {R"({"cmd":"n","args":0.70})", "n", "0.70"},
        {nested(127), "x", std::string(126, '[') + std::string(126, ']')},
    };
    for (const auto& row : rows) {
        auto r = invoke(token, row.body);
        EXPECT_EQ(r.status, 200) << row.body.substr(0, 60);
        EXPECT_EQ(r.body, R"({"ok":true,"data":null})");
    }
    std::lock_guard lock(seen->mutex);
    // Must hold before the loop, which pairs call i with row i; the requests were sent one after
    // another, so the order is the same.
    ASSERT_EQ(seen->calls.size(), rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
        EXPECT_EQ(seen->calls[i].first, rows[i].cmd) << i;
        EXPECT_EQ(core::json::write(seen->calls[i].second), rows[i].args) << i;
    }
}

}  // namespace
}  // namespace vorn::test
