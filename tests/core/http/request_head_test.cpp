#include <gtest/gtest.h>

#include <boost/beast/http.hpp>

#include <cstdint>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "core/http/fields_parser.hpp"
#include "core/http/headers.hpp"
#include "core/http/request_head.hpp"

namespace http = vorn::core::http;
namespace bhttp = boost::beast::http;

namespace {

// What Beast's parser makes of a head, parsed as the server parses a head it holds (the body
// left unread): its fields as Beast's own field list lists them. The same head parsed with the
// fields put straight into a header list, as the server and the client parse, must list them
// alike.
struct BeastHead {
    bool taken = false;  // the head parsed whole, without error
    std::string method, target;
    unsigned version = 0;
    std::optional<std::uint64_t> length;
    bool done = false;
    bool chunked = false;
    std::size_t used = 0;
    http::Headers headers;
    http::Headers direct;  // the fields put straight into a list
};

template <class Parser>
std::size_t parse_head(Parser& parser, std::string_view bytes, std::size_t header_limit, boost::system::error_code& ec) {
    parser.header_limit(static_cast<std::uint32_t>(header_limit));
    parser.body_limit(std::numeric_limits<std::uint64_t>::max());
    parser.eager(false);
    std::size_t used = 0;
    while (!parser.is_header_done() && used < bytes.size()) {
        const std::size_t n = parser.put(boost::asio::buffer(bytes.data() + used, bytes.size() - used), ec);
        used += n;
        if (ec || n == 0) break;
    }
    return used;
}

BeastHead beast_head(std::string_view bytes, std::size_t header_limit) {
    BeastHead out;
    bhttp::request_parser<bhttp::string_body> parser;
    boost::system::error_code ec;
    out.used = parse_head(parser, bytes, header_limit, ec);
    if (ec || !parser.is_header_done()) return out;
    out.taken = true;
    out.method = std::string(parser.get().method_string());
    out.target = std::string(parser.get().target());
    out.version = parser.get().version();
    if (const auto length = parser.content_length()) out.length = *length;
    out.done = parser.is_done();
    out.chunked = parser.chunked();
    for (const auto& f : parser.get()) out.headers.add(f.name_string(), f.value());

    http::FieldsParser<true, bhttp::string_body, std::allocator<char>> direct;
    direct.fields_into(out.direct);
    boost::system::error_code direct_ec;
    const std::size_t used = parse_head(direct, bytes, header_limit, direct_ec);
    EXPECT_FALSE(direct_ec);
    EXPECT_EQ(used, out.used);
    return out;
}

std::string pairs_text(const http::Headers& h) {
    std::string out;
    for (const auto& f : h) out += std::string(f.name) + "=" + std::string(f.value) + "\n";
    return out;
}

// What the server makes of a head, read as it reads one: by the plain reader when it takes the
// head, else by Beast; then judged by request_framing (with the body's reading Beast chose). The
// status of the refusal (0 when the head is served) and whether the connection stays open.
struct HeadAnswer {
    int refused = 0;
    bool keep_alive = false;
    bool operator==(const HeadAnswer&) const = default;
};

HeadAnswer framing_answer(const http::Headers& headers, unsigned version, bool chunked) {
    const auto framing = http::request_framing(headers, version);
    if (framing.refused != 0) return {framing.refused, false};
    // A head the framing takes is read by Beast as the framing reads it: chunked exactly when
    // it has a Transfer-Encoding.
    if (chunked != framing.chunked) return {400, false};
    return {0, framing.keep_alive};
}

HeadAnswer server_answer(std::string_view bytes, std::size_t limit) {
    http::Headers headers;
    if (const auto plain = http::read_plain_request_head(bytes, limit, headers))
        return framing_answer(headers, plain->version, false);
    const BeastHead beast = beast_head(bytes, limit);
    if (!beast.taken) return {400, false};
    return framing_answer(beast.headers, beast.version, beast.chunked);
}

// Where the plain reader takes a head, Beast takes it the same way (true then), and the two
// readings get the same answer; the fields put straight into a list are Beast's wherever Beast
// takes the head. Wherever the framing takes a head with a Transfer-Encoding, Beast reads its
// body chunked.
bool expect_as_beast(std::string_view bytes, std::size_t limit, bool whole_body, const std::string& where) {
    const BeastHead beast = beast_head(bytes, limit);
    if (beast.taken) {
        EXPECT_EQ(pairs_text(beast.direct), pairs_text(beast.headers)) << where;
        const auto framing = http::request_framing(beast.headers, beast.version);
        if (framing.refused == 0) {
            EXPECT_EQ(framing.chunked, beast.headers.contains("transfer-encoding")) << where;
        }
        if (framing.refused == 0 && beast.headers.contains("transfer-encoding")) {
            EXPECT_TRUE(beast.chunked) << where;
            EXPECT_FALSE(beast.length) << where;
        }
    }
    http::Headers headers;
    const auto plain = http::read_plain_request_head(bytes, limit, headers, whole_body);
    if (!plain) return false;
    EXPECT_TRUE(beast.taken) << where;
    if (!beast.taken) return true;
    EXPECT_EQ(plain->size, beast.used) << where;
    EXPECT_EQ(plain->method, beast.method) << where;
    EXPECT_EQ(plain->target, beast.target) << where;
    EXPECT_EQ(plain->version, beast.version) << where;
    EXPECT_EQ(plain->length, beast.length) << where;
    EXPECT_EQ(!plain->length || *plain->length == 0, beast.done) << where;
    EXPECT_EQ(pairs_text(headers), pairs_text(beast.headers)) << where;
    EXPECT_TRUE(headers == beast.headers) << where;
    EXPECT_EQ(framing_answer(headers, plain->version, false),
              framing_answer(beast.headers, beast.version, beast.chunked))
        << where;
    if (whole_body && plain->length) {
        EXPECT_GE(bytes.size() - plain->size, *plain->length) << where;
    }
    return true;
}

std::string shown(std::string_view s) {
    std::string out;
    for (const char c : s) {
        const auto u = static_cast<unsigned char>(c);
        if (u >= 0x20 && u < 0x7F) out += c;
        else {
            char b[8];
            std::snprintf(b, sizeof b, "\\x%02x", u);
            out += b;
        }
    }
    return out;
}

}  // namespace

// Heads the reader takes and the ones it leaves to Beast, with what it reads from them.
TEST(PlainRequestHead, TakesPlainHeadsAndLeavesTheRest) {
    struct Case {
        const char* what;
        std::string bytes;
        bool taken;
        std::string fields;  // name=value lines, as read
        std::optional<std::uint64_t> length;
    };
    const std::vector<Case> cases{
        {"a usual POST with its body", "POST /v1/chat?x=1 HTTP/1.1\r\nHost: h\r\nContent-Length: 2\r\n\r\n{}", true,
         "Host=h\nContent-Length=2\n", 2},
        {"repeats kept together, values trimmed",
         "GET / HTTP/1.0\r\nX-A: 1 \r\nB:\t2\r\nx-a:  3\t\r\nConnection: keep-alive\r\n\r\n", true,
         "X-A=1\nx-a=3\nB=2\nConnection=keep-alive\n", std::nullopt},
        {"an empty value", "GET / HTTP/1.1\r\nX-Empty:\r\n\r\n", true, "X-Empty=\n", std::nullopt},
        {"a body not all there yet", "POST / HTTP/1.1\r\nContent-Length: 5\r\n\r\nab", false, "", std::nullopt},
        {"a head not all there yet", "GET / HTTP/1.1\r\nHost: h\r\n", false, "", std::nullopt},
        {"chunked", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", false, "", std::nullopt},
        {"two lengths", "POST / HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 1\r\n\r\nab", false, "", std::nullopt},
        {"a length list", "POST / HTTP/1.1\r\nContent-Length: 1,1\r\n\r\na", false, "", std::nullopt},
        {"expect", "POST / HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 1\r\n\r\na", false, "", std::nullopt},
        {"a folded line", "GET / HTTP/1.1\r\nX: a\r\n b\r\n\r\n", false, "", std::nullopt},
        {"a bare line feed", "GET / HTTP/1.1\nHost: h\n\n", false, "", std::nullopt},
        {"a byte above ASCII", "GET / HTTP/1.1\r\nX: caf\xc3\xa9\r\n\r\n", false, "", std::nullopt},
        {"a connection upgrade", "GET / HTTP/1.1\r\nConnection: Upgrade\r\nUpgrade: h2c\r\n\r\n", false, "", std::nullopt},
        {"HTTP/2.0", "GET / HTTP/2.0\r\n\r\n", false, "", std::nullopt},
        {"a lower-case method", "get / HTTP/1.1\r\n\r\n", false, "", std::nullopt},
    };
    for (const auto& c : cases) {
        http::Headers headers;
        const auto plain = http::read_plain_request_head(c.bytes, 256 * 1024, headers);
        EXPECT_EQ(plain.has_value(), c.taken) << c.what;
        if (!plain) continue;
        EXPECT_EQ(pairs_text(headers), c.fields) << c.what;
        EXPECT_EQ(plain->length, c.length) << c.what;
        expect_as_beast(c.bytes, 256 * 1024, true, c.what);
    }
}

// Heads that could be read in more than one way (by a proxy in front and by this server) are
// refused, whichever reader takes them; Connection fields are read together.
TEST(RequestFraming, EveryHeadIsReadOneWayOnly) {
    struct Case {
        const char* what;
        std::string fields;  // after "POST / HTTP/1.1\r\n" (or the version given)
        HeadAnswer answer;
        const char* version = "HTTP/1.1";
    };
    const HeadAnswer served{0, true}, served_then_closed{0, false};
    const std::vector<Case> cases{
        {"a plain length", "Host: h\r\nContent-Length: 2\r\n\r\n{}", served},
        {"chunked", "Host: h\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", served},
        {"chunked in capitals", "Host: h\r\nTransfer-Encoding: CHUNKED\r\n\r\n0\r\n\r\n", served},
        {"chunked with white space", "Host: h\r\nTransfer-Encoding:  Chunked \r\n\r\n0\r\n\r\n", served},
        {"an unknown coding", "Host: h\r\nTransfer-Encoding: xchunked\r\n\r\nGET / HTTP/1.1\r\n\r\n", {400, false}},
        {"chunked, then identity", "Host: h\r\nTransfer-Encoding: chunked, identity\r\n\r\n", {400, false}},
        {"identity", "Host: h\r\nTransfer-Encoding: identity\r\n\r\n", {400, false}},
        {"identity, then a length", "Host: h\r\nTransfer-Encoding: identity\r\nContent-Length: 3\r\n\r\nabc", {400, false}},
        {"a length, then identity", "Host: h\r\nContent-Length: 3\r\nTransfer-Encoding: identity\r\n\r\nabc", {400, false}},
        {"chunked and a length", "Host: h\r\nTransfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\nabc", {400, false}},
        {"a length and chunked", "Host: h\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\nabc", {400, false}},
        {"chunked twice", "Host: h\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n", {400, false}},
        {"chunked twice in one field", "Host: h\r\nTransfer-Encoding: chunked, chunked\r\n\r\n", {400, false}},
        {"an empty coding", "Host: h\r\nTransfer-Encoding: \r\n\r\n", {400, false}},
        {"a coding before chunked", "Host: h\r\nTransfer-Encoding: gzip, chunked\r\n\r\n", {501, false}},
        {"a coding field before chunked", "Host: h\r\nTransfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n\r\n",
         {501, false}},
        {"chunked in HTTP/1.0", "Transfer-Encoding: chunked\r\n\r\n0\r\n\r\n", {400, false}, "HTTP/1.0"},
        {"two different lengths", "Host: h\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab", {400, false}},
        {"a list of different lengths", "Host: h\r\nContent-Length: 1, 2\r\n\r\nab", {400, false}},
        {"the same length twice", "Host: h\r\nContent-Length: 1\r\nContent-Length: 1\r\n\r\na", served},
        {"no host", "Content-Length: 0\r\n\r\n", {400, false}},
        {"two hosts", "Host: a\r\nHost: b\r\n\r\n", {400, false}},
        {"two hosts alike, in two cases", "Host: a\r\nhost: a\r\n\r\n", {400, false}},
        {"no host in HTTP/1.0", "\r\n", served_then_closed, "HTTP/1.0"},
        {"two hosts in HTTP/1.0", "Host: a\r\nHost: a\r\nConnection: keep-alive\r\n\r\n", {400, false}, "HTTP/1.0"},
        {"keep-alive, then close", "Host: h\r\nConnection: keep-alive\r\nConnection: close\r\n\r\n", served_then_closed},
        {"close, then keep-alive", "Host: h\r\nConnection: close\r\nConnection: keep-alive\r\n\r\n", served_then_closed},
        {"close in a list", "Host: h\r\nConnection: keep-alive, Close\r\n\r\n", served_then_closed},
        {"close in a second field after another token", "Host: h\r\nConnection: te\r\nConnection: close\r\n\r\n",
         served_then_closed},
        {"HTTP/1.0 kept alive", "Connection: keep-alive\r\n\r\n", served, "HTTP/1.0"},
        {"HTTP/1.0 kept alive, then closed", "Connection: keep-alive\r\nConnection: close\r\n\r\n", served_then_closed,
         "HTTP/1.0"},
        {"HTTP/1.0 with keep-alive in a second field", "Connection: te\r\nConnection: keep-alive\r\n\r\n", served,
         "HTTP/1.0"},
    };
    for (const auto& c : cases) {
        const std::string bytes = std::string("POST / ") + c.version + "\r\n" + c.fields;
        EXPECT_EQ(server_answer(bytes, 8192), c.answer) << c.what;
        // Both readings agree wherever both take the head.
        expect_as_beast(bytes, 8192, true, c.what);
    }
}

// Generated heads, good and bad, from pieces that Beast reads in different ways (names it acts
// on in any case, lengths, connection tokens, white space, control and non-ASCII bytes, folded
// and cut lines, head limits): wherever the plain reader takes one, Beast takes it alike.
TEST(PlainRequestHead, GeneratedHeadsAreReadAsBeastReadsThem) {
    std::mt19937 rng(76);
    const auto chance = [&](int percent) { return std::uniform_int_distribution<int>(0, 99)(rng) < percent; };
    using Pieces = std::vector<std::string>;
    const auto from = [&](const Pieces& v) -> const std::string& {
        return v[std::uniform_int_distribution<std::size_t>(0, v.size() - 1)(rng)];
    };
    // Mostly pieces of plain heads, at times one that is not (or that Beast reads otherwise).
    const auto pick = [&](const Pieces& plain, const Pieces& other) -> const std::string& {
        return chance(88) ? from(plain) : from(other);
    };
    const Pieces methods{"GET", "POST", "POST", "OPTIONS", "HEAD", "PUT"};
    const Pieces odd_methods{"get", "PO ST", "", "M-SEARCH", "GET\t", "P\x80"};
    const Pieces targets{"/", "/v1/chat/completions", "/a?b=c&d=%20", "*", "http://h/x", "/~!$&'()*+,;=:@"};
    const Pieces odd_targets{"/\x7f", "/\x80", "/a b", "", "/\t"};
    const Pieces versions{"HTTP/1.1", "HTTP/1.1", "HTTP/1.0"};
    const Pieces odd_versions{"HTTP/2.0", "HTTP/1.2", "http/1.1", "HTTP/1.1 ", "HTTP/1", "HTTP/0.9"};
    const Pieces ends{"\r\n"};
    const Pieces odd_ends{"\n", "\r", "\r\r\n"};
    const Pieces names{"Host", "Transfer-Encoding", "content-type", "Authorization", "Content-Length", "content-length", "CONNECTION",
                       "Connection", "X-Dup", "x-dup", "X-DUP", "X_Under", "x.dot", "Accept-Encoding", "User-Agent"};
    const Pieces odd_names{"TRANSFER-encoding", "upgrade", "Expect", "Proxy-Connection", "Bad Name", "Bad/", "",
                           "\xc3\x84", "a\x01", "X-Tilde~", "Content-Length "};
    const Pieces values{"", "v", " lead", "trail ", "\ttab\t", "a, b", "  ", "Bearer sk-0123456789",
                        "text/event-stream; charset=utf-8", std::string(300, 'z'), "x\ty"};
    const Pieces odd_values{"\x80x", "\x7f", "a\x01b", "caf\xc3\xa9"};
    const Pieces lengths{"0", "5", "05", " 5 ", "123456789012345678", "3", "1"};
    const Pieces odd_lengths{"5,5", "5, 6", "-1", "99999999999999999999", "1234567890123456789", "", "a", "+1"};
    const Pieces connections{"close", "keep-alive", "Keep-Alive", "CLOSE"};
    const Pieces odd_connections{"upgrade", "close, foo", "", "x y", "keep-alive, close", ","};
    const Pieces codings{"chunked", "Chunked", "CHUNKED", " chunked "};
    const Pieces odd_codings{"xchunked", "chunked, identity", "identity", "gzip, chunked", "chunked, chunked",
                             "", ",chunked", "chunked,", "chunked;q=1", "\"chunked\"", "chunked x", "gzip"};
    const std::vector<std::size_t> limits{64, 120, 8192, 256 * 1024, 256 * 1024};

    int taken = 0, chunked_served = 0, chunked_refused = 0;
    for (int i = 0; i < 6000; ++i) {
        std::string head = pick(methods, odd_methods) + " " + pick(targets, odd_targets) + " " +
                           pick(versions, odd_versions) + pick(ends, odd_ends);
        // Most heads name their host once (a head without is refused, whatever else it holds).
        if (chance(75)) head += "Host: h\r\n";
        const int fields = std::uniform_int_distribution<int>(0, 6)(rng);
        for (int f = 0; f < fields; ++f) {
            const std::string& name = chance(93) ? from(names) : from(odd_names);
            std::string lower;
            for (const char c : name) lower += static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
            const std::string& value = lower == "content-length"      ? pick(lengths, odd_lengths)
                                       : lower == "connection"        ? pick(connections, odd_connections)
                                       : lower == "transfer-encoding" ? pick(codings, odd_codings)
                                                                      : pick(values, odd_values);
            head += name + (chance(97) ? ":" : " :") + (chance(70) ? " " : "") + value;
            head += chance(97) ? "\r\n" : from(odd_ends);
            if (chance(3)) head += from({" folded\r\n", "\tfolded\r\n", " \r\n"});
        }
        head += chance(97) ? "\r\n" : from(odd_ends);
        head += std::string(std::uniform_int_distribution<std::size_t>(0, 8)(rng), 'b');
        const std::size_t limit = limits[std::uniform_int_distribution<std::size_t>(0, limits.size() - 1)(rng)];
        const bool whole_body = chance(80);
        if (expect_as_beast(head, limit, whole_body, shown(head) + " limit " + std::to_string(limit))) ++taken;
        // How often the server serves a chunked head, and refuses one whose body or connection
        // could be read otherwise.
        std::string lower_head;
        for (const char c : head) lower_head += static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
        if (lower_head.find("transfer-encoding:") != std::string::npos) {
            const HeadAnswer answer = server_answer(head, limit);
            ++(answer.refused == 0 ? chunked_served : chunked_refused);
        }
        if (HasFailure()) return;
    }
    // Large heads of many repeated names, over the plain reader's size or not.
    for (const std::size_t fields : {40, 3000}) {
        std::string head = "POST /many HTTP/1.1\r\n";
        for (std::size_t f = 0; f < fields; ++f)
            head += (rng() % 2 ? "X-N" : "x-n") + std::to_string(rng() % 50) + ": " + std::to_string(f) + "\r\n";
        head += "\r\n";
        expect_as_beast(head, 256 * 1024, true, "many fields: " + std::to_string(fields));
    }
    // The comparison means something only if the reader takes a good share of them.
    EXPECT_GT(taken, 600);
    EXPECT_GT(chunked_served, 30);
    EXPECT_GT(chunked_refused, 300);
}
