/*
 * Checks how an inbound request becomes what is sent to a candidate: its headers, its body after
 * rule fields and model are written in, and the labels used for accounting. The body tests treat
 * the overload that takes and returns plain text as the reference, and require the faster ways
 * through a working body to give the same bytes and the same number of warnings. Warnings are read
 * from a capture sink that must be opened before the calls and cleared between them, or counts
 * from one call would leak into the next.
 */
#include <gtest/gtest.h>

#include "core/json/generated_json.hpp"
#include "core/log/capture.hpp"
#include "gateway/accounting/tool_check.hpp"
#include "gateway/paths/attempt/request_body.hpp"
#include "gateway/paths/attempt/upstream_request.hpp"

namespace gw = vorn::gateway;
namespace plog = vorn::core::log;
namespace routing = vorn::routing;

namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

// Keeps order, spelling and repeats, so comparing the result checks more than which headers are
// present.
std::vector<std::string> names(const vorn::core::http::Headers& h) {
    std::vector<std::string> out;
    for (const auto& f : h) out.emplace_back(f.name);
    return out;
}

// On failure this records a test failure and goes on with empty headers, so callers can read the
// result without checking it. A case that expects an error has to call prepare_upstream_headers
// directly, as BearerKeys does.
vorn::core::http::Headers prepared(const vorn::core::http::Headers& inbound, Pairs rules = {},
                          gw::KeyStyle style = gw::KeyStyle::Bearer, std::string key = "k1") {
    auto out = gw::prepare_upstream_headers(inbound, key, style, rules, "r-1");
    EXPECT_TRUE(out.has_value());
    return out.value_or(vorn::core::http::Headers{});
}

TEST(UpstreamHeaders, ClientCredentialsFramingAndOwnHeadersAreNotForwarded) {
    // Names come in mixed case because matching must ignore it. "Connection" lists X-Trace, which
    // makes the otherwise ordinary "x-trace" header belong to this hop only, so it must be dropped
    // too.
    const vorn::core::http::Headers inbound = {
        {"Host", "127.0.0.1:8787"},    {"Authorization", "Bearer gateway-key"}, {"X-Api-Key", "gateway-key"},
        {"Anthropic-Version", "2023"}, {"anthropic-beta", "tools"},            {"Content-Length", "12"},
        {"Accept-Encoding", "gzip"},   {"Connection", "keep-alive, X-Trace"},  {"x-trace", "1"},
        {"Transfer-Encoding", "chunked"}, {"Expect", "100-continue"},          {"Keep-Alive", "5"},
        {"TE", "trailers"},            {"Upgrade", "h2c"},                     {"Proxy-Authorization", "x"},
        {"X-Vorn-Client", "me"},       {"x-vorn-skip-workspace-rules", "1"},   {"User-Agent", "claude-cli/1.0"},
        {"Accept", "text/event-stream"}, {"accept", "application/json"},
    };
    const auto out = prepared(inbound);
    // Forwarded headers keep their order and spelling, and the two Accept lines stay separate
    // instead of being merged. The gateway's own headers follow in lower case. The client's "gzip"
    // is gone: its accept-encoding is replaced by "identity".
    EXPECT_EQ(names(out), (std::vector<std::string>{"User-Agent", "Accept", "accept", "accept-encoding",
                                                    "authorization"}));
    EXPECT_EQ(out.get("accept-encoding"), "identity");
    EXPECT_EQ(out.get("authorization"), "Bearer k1");

    // On the native Anthropic way the client's beta flags travel; the version is always ours.
    const auto native = prepared(inbound, {}, gw::KeyStyle::AnthropicKey, " raw key ");
    EXPECT_EQ(native.get("anthropic-beta"), "tools");
    // In this style the key is written exactly as configured, outer spaces included. The Bearer
    // style trims it.
    EXPECT_EQ(native.get("x-api-key"), " raw key ");
    EXPECT_EQ(native.get("anthropic-version"), "2023-06-01");
    EXPECT_FALSE(native.get("authorization"));
}

TEST(UpstreamHeaders, RulesAreAppliedOrRefusedWithTheirWarnings) {
    plog::CaptureSink logs;
    const vorn::core::http::Headers inbound = {{"X-Team", "a"}, {"x-team", "b"}, {"User-Agent", "ua"}};
    // Of these twelve rules seven are refused: four for protected headers, one for its name and
    // two for their values. Tab and UTF-8 text are accepted as values, and host may be overridden.
    // The NUL value needs its explicit length, since a string built from the bare literal would
    // stop at "a".
    const Pairs rules = {
        {"AUTHORIZATION", "Bearer other"}, {"Anthropic-Version", "1"}, {"bad name", "v"},
        {"x-line", "a\nb"},                {"x-nul", std::string("a\0b", 3)}, {"X-Tab", "a\tb"},
        {"x-team", "first"},               {"X-Team", "second"},     {"host", "upstream.test"},
        {"x-utf8", "é"},                   {"accept-encoding", "gzip"}, {"transfer-encoding", "chunked"},
    };
    const auto out = prepared(inbound, rules);
    EXPECT_EQ(out.get("x-team"), "second");
    // get() gives one value, so it can't show leftovers. Counting without regard to case proves
    // that the rule replaced both inbound values and that the second rule replaced the first,
    // leaving "second" alone.
    std::size_t team_values = 0;
    for (const auto& f : out) team_values += vorn::core::http::iequals(f.name, "x-team");
    EXPECT_EQ(team_values, 1u);
    EXPECT_EQ(out.get("x-tab"), "a\tb");
    EXPECT_EQ(out.get("host"), "upstream.test");
    EXPECT_EQ(out.get("x-utf8"), "é");
    EXPECT_EQ(out.get("authorization"), "Bearer k1");
    EXPECT_EQ(out.get("accept-encoding"), "identity");
    EXPECT_FALSE(out.get("x-line"));
    EXPECT_FALSE(out.get("x-nul"));
    EXPECT_FALSE(out.get("transfer-encoding"));

    const auto refused = logs.find(plog::Level::Warn, "请求改写规则试图覆盖鉴权/协议头，已忽略");
    // The four are AUTHORIZATION, Anthropic-Version, accept-encoding and transfer-encoding, warned
    // about in rule order and with the rule's own spelling. The count is fatal because refused[0]
    // is read next.
    ASSERT_EQ(refused.size(), 4u);
    EXPECT_EQ(*refused[0].field("header"), plog::FieldValue(std::string("AUTHORIZATION")));
    EXPECT_EQ(*refused[0].field("request_id"), plog::FieldValue(std::string("r-1")));
    EXPECT_EQ(logs.find(plog::Level::Warn, "规则请求头名称非法，已忽略").size(), 1u);
    EXPECT_EQ(logs.find(plog::Level::Warn, "规则请求头值非法，已忽略").size(), 2u);
}

// A key that is blank after trimming sends no authorization header at all, and the ideographic
// space U+3000 counts as blank. Outer whitespace is trimmed, so "  sk-1\t" gives "Bearer sk-1". A
// line break inside the key can't be trimmed away and is an error instead.
TEST(UpstreamHeaders, BearerKeys) {
    EXPECT_FALSE(prepared({}, {}, gw::KeyStyle::Bearer, "").get("authorization"));
    EXPECT_FALSE(prepared({}, {}, gw::KeyStyle::Bearer, " \u3000 ").get("authorization"));
    EXPECT_EQ(prepared({}, {}, gw::KeyStyle::Bearer, "  sk-1\t").get("authorization"), "Bearer sk-1");
    auto bad = gw::prepare_upstream_headers({}, "sk\n1", gw::KeyStyle::Bearer, {}, "r");
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().message, "API Key 无法写入请求头");
}

TEST(UpstreamBody, FieldRules) {
    plog::CaptureSink logs;
    const std::string body = R"({"stream": true, "model": "x"})";
    // Without rules the body comes back byte for byte, its spaces included; an empty body stays
    // empty even with rules, and without a warning.
    EXPECT_EQ(gw::apply_body_field_rules(body, {}, "r"), body);
    EXPECT_EQ(gw::apply_body_field_rules("", Pairs{{"a", "1"}}, "r"), "");
    // A value that parses as JSON is set as that JSON, otherwise as a string: " true " becomes the
    // boolean, while "abc" and the empty value become strings. To force a string that would parse,
    // the rule quotes it, as with "\"y\"". The name "a.b/c" is one plain key, not a path into
    // nested objects.
    const Pairs rules = {
        {"n", "42"}, {"b", " true "}, {"z", "null"}, {"o", R"({"k": [1, 2]})"}, {"s", "abc"},
        {"e", ""},   {"a.b/c", "1"},  {"model", "\"y\""},
    };
    EXPECT_EQ(gw::apply_body_field_rules(body, rules, "r"),
              R"({"a.b/c":1,"b":true,"e":"","model":"y","n":42,"o":{"k":[1,2]},"s":"abc","stream":true,"z":null})");
    EXPECT_TRUE(logs.events().empty());

    // A body that can't take fields is returned untouched, not rewritten in compact form. Valid
    // JSON of another kind and broken JSON have separate warnings, and the latter carries the
    // parse error.
    EXPECT_EQ(gw::apply_body_field_rules("[1, 2]", rules, "r"), "[1, 2]");
    EXPECT_EQ(logs.find(plog::Level::Warn, "请求体不是 JSON 对象，跳过规则 body_fields").size(), 1u);
    EXPECT_EQ(gw::apply_body_field_rules("{oops", rules, "r"), "{oops");
    const auto bad = logs.find(plog::Level::Warn, "请求体不是合法 JSON，跳过规则 body_fields");
    ASSERT_EQ(bad.size(), 1u);
    EXPECT_NE(bad[0].field("error"), nullptr);
}

TEST(UpstreamBody, ChatBodyModelAndMaxTokens) {
    plog::CaptureSink logs;
    struct Case {
        const char* body;
        bool fill;
        const char* want;
        bool warned;
    };
    // A null max_tokens counts as not set and is overwritten. A null max_completion_tokens also
    // counts as not set, but stays in place while max_tokens is added beside it. Numbers keep
    // their written digits, so 0.70 does not become 0.7. An array is still sorted and compacted
    // but gets no members and no warning, and text that isn't JSON passes unchanged.
    const Case cases[] = {
        {R"({"max_tokens":1000,"model":"x"})", true, R"({"max_tokens":1000,"model":"m"})", false},
        {R"({"max_tokens":null,"model":"x"})", true, R"({"max_tokens":32768,"model":"m"})", true},
        {R"({"max_completion_tokens":4000})", true, R"({"max_completion_tokens":4000,"model":"m"})", false},
        {R"({"max_completion_tokens":null})", true, R"({"max_completion_tokens":null,"max_tokens":32768,"model":"m"})",
         true},
        {R"({"messages":[]})", false, R"({"messages":[],"model":"m"})", false},
        {R"({"messages":[]})", true, R"({"max_tokens":32768,"messages":[],"model":"m"})", true},
        {R"({"stream":true,"model":"x","messages":[{"role":"user","content":"hi"}],"temperature":0.70})", false,
         R"({"messages":[{"content":"hi","role":"user"}],"model":"m","stream":true,"temperature":0.70})", false},
        {"[1, {\"b\":1,\"a\":2}]", true, R"([1,{"a":2,"b":1}])", false},
        {"not json", true, "not json", false},
        {"", true, "", false},
    };
    for (const Case& c : cases) {
        logs.clear();
        EXPECT_EQ(gw::prepare_chat_body(c.body, "m", c.fill, 32768, "r-9"), c.want) << c.body;
        const auto warns = logs.find(plog::Level::Warn, "Chat 请求未指定 max_tokens，网关填充默认值以防上游截断");
        EXPECT_EQ(warns.size(), c.warned ? 1u : 0u) << c.body;
        if (!warns.empty()) {
            // The expected value is built as a 64-bit unsigned integer because the comparison
            // looks at the held type as well as the number.
            EXPECT_EQ(*warns[0].field("default_max"), plog::FieldValue(std::uint64_t{32768}));
        }
    }
}

// A request body sorted once and then given each candidate's members in place, or copied sorted
// with them from the body as it came, must give the bytes a parse and rewrite per candidate
// gives, warnings included.
TEST(UpstreamBody, ChatBodyFromASortedWorkingBodyIsTheRewrite) {
    plog::CaptureSink logs;
    // These bodies are chosen for where an in-place edit could differ from a full rewrite:
    // repeated keys, a model key spelled with an escape, keys whose quotes are escaped, and
    // neighbours on either side of the insertion point. In {"a":1,"n":2,"zz":3} the new members
    // belong between "a" and "n".
    const std::string bodies[] = {
        R"({"max_tokens":1000,"model":"x"})",
        R"({"max_tokens":null,"model":"x"})",
        R"({"max_completion_tokens":null})",
        R"({ "z" : [ {"b" : 1, "a" : {"d":null,"c":"\u00e9\n\/"}} ], "model" : "x", "a" : 1.50e3 })",
        R"({"messages":[{"role":"user","content":"héllo \"quoted\" \u2028"}],"stream":true})",
        R"({"model":"a","model":"b","max_tokens":null})",
        R"({"max_tokens":null,"max_tokens":5})",
        R"({"max_completion_tokens":7,"max_completion_tokens":null})",
        R"({"mo\u0064el":"x","\"odd\"":1,"aaa":2})",
        R"({"\"odd\"":1})",
        R"({"a":1,"n":2,"zz":3})",
        R"({})",
        "[1, {\"b\":1,\"a\":2}]",
        "\"text\"",
        "not json",
        "{\"a\":1} trailing",
        "",
    };
    // The quotes must be escaped when the name is spliced into the text, and the slash and the
    // non-ASCII letter must come out just as the full rewrite writes them.
    const std::string model = "m/\"1\"-é";
    const std::string warning = "Chat 请求未指定 max_tokens，网关填充默认值以防上游截断";
    for (const std::string& body : bodies) {
        for (bool fill : {false, true}) {
            logs.clear();
            const std::string want = gw::prepare_chat_body(body, model, fill, 32768, "r-9");
            const auto want_warns = logs.find(plog::Level::Warn, warning).size();
            gw::WorkingBody working{body, false};
            gw::sort_working_body(working);
            // The reference call above may have logged the same warning, so the sink is emptied
            // before the working body is tried.
            logs.clear();
            EXPECT_EQ(gw::prepare_chat_body(working, model, fill, 32768, "r-9"), want) << body << " fill " << fill;
            EXPECT_EQ(logs.find(plog::Level::Warn, warning).size(), want_warns) << body;
            // And once more for a second candidate.
            EXPECT_EQ(gw::prepare_chat_body(working, model, fill, 32768, "r-9"), want) << body;
            // And from the body as it came, not sorted first.
            const gw::WorkingBody raw{body, false};
            logs.clear();
            EXPECT_EQ(gw::prepare_chat_body(raw, model, fill, 32768, "r-9"), want) << body << " fill " << fill;
            EXPECT_EQ(logs.find(plog::Level::Warn, warning).size(), want_warns) << body;
        }
        // A body that is rewritten by the rule fields is sorted too.
        gw::WorkingBody ruled{body, false};
        // This overload edits the working body itself, while the one below returns new text. Their
        // texts must match, and so must the chat bodies made from each afterwards.
        gw::apply_body_field_rules(ruled, Pairs{{"temperature", "0.5"}}, "r");
        const std::string rewritten = gw::apply_body_field_rules(body, Pairs{{"temperature", "0.5"}}, "r");
        EXPECT_EQ(ruled.text, rewritten) << body;
        EXPECT_EQ(gw::prepare_chat_body(ruled, model, true, 9, "r"), gw::prepare_chat_body(rewritten, model, true, 9, "r"))
            << body;
    }
}

// The chat path's one read of a body gives what the readers of the model, the stream and the
// tools give, and the candidates' bodies made from its opened copy are those made from the body,
// warnings included: over a table and generated bodies (a fixed seed).
TEST(UpstreamBody, OneReadOfTheChatBodyIsTheReadersAndTheEdit) {
    plog::CaptureSink logs;
    std::vector<std::string> bodies = {
        R"({"model":" m ","stream":true,"tools":[{"type":"function"}]})",
        R"({"model":"","stream":"true","tools":[]})",
        R"({"model":"a\u0041","tools":[ ],"max_tokens":null})",
        R"({"tools":[1],"tools":[],"model":"a","model":"b","stream":false,"stream":true})",
        R"({"mo\u0064el":"x","tools":[2]})",
        R"({"model":1,"n":1e3,"tools":[{}]})",
        R"([{"model":"x"}])",
        "{\"model\":\"x\",",
        "not json",
        "",
    };
    // The fixed seed makes each run build the same bodies, so a failure can be repeated.
    vorn::test_json::Xorshift next{0x243f6a8885a308d3ull};
    const char* keys[] = {"model", "stream", "tools", "max_tokens", "max_completion_tokens", "messages", "a", "mod\\u0065l"};
    const char* strings[] = {R"("gpt")", R"(" x ")", R"("")", R"("\u00e9")", "\"\xe4\xb8\xad\""};
    const char* numbers[] = {"0", "12", "-1.5", "null", "true", "false", "[]", "[ ]", "[1]", "{}"};
    const char* spaces[] = {"", "", " ", "\n"};
    // The last key, an escaped spelling of "model", is held back from the vocabulary for nested
    // values. At the top level it can be drawn only when n is a multiple of nine, so most bodies
    // use plain keys.
    const vorn::test_json::Vocabulary vocabulary{std::span<const char* const>(keys, std::size(keys) - 1), strings, numbers, spaces};
    for (int n = 0; n < 1500; ++n) {
        std::string body = "{";
        // Keys are drawn independently, so a body can repeat one, such as two "model" members. A
        // body can also have no members, which gives "{}".
        for (std::uint64_t k = 0, members = next(6); k < members; ++k) {
            if (k) body += ',';
            body += '"';
            body += keys[next(std::size(keys) - (n % 9 == 0 ? 0 : 1))];
            body += "\":";
            body += spaces[next(std::size(spaces))];
            vorn::test_json::append_value(body, next, vocabulary, 2);
        }
        body += '}';
        bodies.push_back(std::move(body));
    }
    const std::string warning = "Chat 请求未指定 max_tokens，网关填充默认值以防上游截断";
    int opened = 0;
    for (const std::string& body : bodies) {
        SCOPED_TRACE(body);
        // One combined read is compared with the separate readers, given the same second argument,
        // so callers can switch between them without a change in model, stream, unreadable flag or
        // tools.
        const gw::ChatBodyRead read = gw::read_chat_body(body, "fb");
        const gw::ModelAndStream asked = gw::requested_model_and_stream(body, "fb");
        EXPECT_EQ(read.asked.model, asked.model);
        EXPECT_EQ(read.asked.stream, asked.stream);
        EXPECT_EQ(read.asked.unreadable_json, asked.unreadable_json);
        EXPECT_EQ(read.has_tools, gw::body_has_tools(body));
        opened += read.edit.has_value();
        gw::WorkingBody working{body, false};
        // The opened copy is handed over once and then used for both values of fill, so preparing
        // one candidate's body must not spoil it for the next.
        working.open = read.edit;
        for (bool fill : {false, true}) {
            logs.clear();
            const std::string want = gw::prepare_chat_body(body, "m\"1\"", fill, 512, "r");
            const auto want_warns = logs.find(plog::Level::Warn, warning).size();
            logs.clear();
            EXPECT_EQ(gw::prepare_chat_body(working, "m\"1\"", fill, 512, "r"), want) << fill;
            EXPECT_EQ(logs.find(plog::Level::Warn, warning).size(), want_warns);
        }
    }
    // The read may leave no edit, and such a body would not exercise the opened copy. Of the 1510
    // bodies more than 1000 must have one, which keeps this test from passing without testing
    // anything.
    EXPECT_GT(opened, 1000);
}

// The client label is the User-Agent up to its first space. One with non-ASCII bytes gives the
// fixed local label instead, and an x-vorn-client header wins over the User-Agent.
TEST(UpstreamAccounting, Labels) {
    routing::ProviderConfig p;
    p.name = "Provider A";
    EXPECT_EQ(gw::accounting_labels({{"User-Agent", "claude-cli/1.0 (external)"}}, p),
              (gw::AccountingLabels{"claude-cli/1.0", "Provider A"}));
    EXPECT_EQ(gw::accounting_labels({{"User-Agent", "caf\xC3\xA9"}}, p).client, "本地客户端");
    EXPECT_EQ(gw::accounting_labels({{"x-vorn-client", "me"}, {"User-Agent", "codex"}}, p).client, "me");
}

}  // namespace
