// String literals read by the parser, held to a byte-by-byte reference reader: the decoded text,
// or the error message and offset, for tables of edge cases and for generated literals of every
// kind of piece at every alignment, short and long.

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/parse.hpp"

namespace json = vorn::core::json;

namespace {

struct Read {
    bool ok = false;
    std::string text;     // the decoded text when ok
    std::string message;  // else the error
    std::size_t offset = 0;
};

int hex_of(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

void put_code_point(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// The length of the well-formed UTF-8 sequence at s[i] (shortest form, no surrogate, at most
// U+10FFFF), or 0.
std::size_t sequence_length(std::string_view s, std::size_t i) {
    const auto b = static_cast<unsigned char>(s[i]);
    std::size_t len = 0;
    std::uint32_t cp = 0;
    if ((b & 0xE0) == 0xC0) { len = 2; cp = b & 0x1Fu; }
    else if ((b & 0xF0) == 0xE0) { len = 3; cp = b & 0x0Fu; }
    else if ((b & 0xF8) == 0xF0) { len = 4; cp = b & 0x07u; }
    else return 0;
    if (i + len > s.size()) return 0;
    for (std::size_t k = 1; k < len; ++k) {
        const auto c = static_cast<unsigned char>(s[i + k]);
        if ((c & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (c & 0x3Fu);
    }
    const std::uint32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < least[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    return len;
}

// The string literal whose text starts at s[i] (just after its opening quote), one byte at a time.
Read read_reference(std::string_view s, std::size_t i) {
    const std::size_t n = s.size();
    const auto fail = [](const char* message, std::size_t offset) { return Read{false, {}, message, offset}; };
    const char* const eof = "EOF while parsing a string";
    std::string out;
    const auto hex4 = [&](std::uint32_t& cp) -> const char* {
        cp = 0;
        for (int k = 0; k < 4; ++k, ++i) {
            if (i >= n) return eof;
            const int d = hex_of(s[i]);
            if (d < 0) return "invalid escape";
            cp = cp * 16 + static_cast<std::uint32_t>(d);
        }
        return nullptr;
    };
    for (;;) {
        if (i >= n) return fail(eof, n);
        const auto c = static_cast<unsigned char>(s[i]);
        if (c == '"') return Read{true, out, {}, 0};
        if (c == '\\') {
            if (++i >= n) return fail(eof, n);
            const char e = s[i++];
            const std::string_view simple = "\"\\/bfnrt";
            const std::string_view meant = "\"\\/\b\f\n\r\t";
            if (const auto at = simple.find(e); at != std::string_view::npos) {
                out += meant[at];
                continue;
            }
            if (e != 'u') return fail("invalid escape", i);
            std::uint32_t cp = 0;
            if (const char* m = hex4(cp)) return fail(m, i < n ? i + 1 : n);
            if (cp >= 0xDC00 && cp <= 0xDFFF) return fail("lone leading surrogate in hex escape", i);
            if (cp >= 0xD800 && cp <= 0xDBFF) {
                if (!(i + 1 < n && s[i] == '\\' && s[i + 1] == 'u')) {
                    if (i + 1 >= n && (i >= n || s[i] == '\\')) return fail(eof, n);
                    return fail("unexpected end of hex escape", i);
                }
                i += 2;
                std::uint32_t low = 0;
                if (const char* m = hex4(low)) return fail(m, i < n ? i + 1 : n);
                if (low < 0xDC00 || low > 0xDFFF) return fail("lone leading surrogate in hex escape", i);
                cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
            }
            put_code_point(out, cp);
            continue;
        }
        if (c < 0x20) return fail("control character (\\u0000-\\u001F) found while parsing a string", i + 1);
        if (c < 0x80) {
            out += static_cast<char>(c);
            ++i;
            continue;
        }
        const std::size_t len = sequence_length(s, i);
        if (len == 0) return fail("invalid unicode code point", i + 1);
        out.append(s.substr(i, len));
        i += len;
    }
}

// The parser's reading of a document that is one string literal (or a key with a value), against
// the reference reading of the literal that starts at `at`.
void expect_read_like_reference(const std::string& doc, std::size_t at, bool as_key, const std::string& what) {
    const Read want = read_reference(doc, at);
    const auto got = json::parse(doc);
    if (want.ok) {
        ASSERT_TRUE(got.has_value()) << what << ": " << got.error().text();
        const json::Value* v = &*got;
        if (as_key) {
            ASSERT_TRUE(got->is_object() && got->as_object().size() == 1) << what;
            ASSERT_EQ(got->as_object()[0].key, want.text) << what;
        } else {
            ASSERT_TRUE(v->is_string()) << what;
            ASSERT_EQ(v->as_string(), want.text) << what;
        }
    } else {
        ASSERT_FALSE(got.has_value()) << what;
        ASSERT_EQ(got.error().message, want.message) << what;
        ASSERT_EQ(got.error().offset, want.offset) << what;
    }
}

void expect_literal_like_reference(const std::string& body, const std::string& what) {
    expect_read_like_reference("\"" + body + "\"", 1, false, what);
    expect_read_like_reference("\"" + body, 1, false, what + " (unclosed)");
    expect_read_like_reference("{\"" + body + "\":0}", 2, true, what + " (key)");
}

// Literal bodies that hold no raw quote: every escape form, \u escapes with surrogate pairs and
// their faults, UTF-8 of every length and its faults, raw control bytes, a cut-off end.
TEST(JsonStringRead, EdgeCasesLikeTheReference) {
    const std::vector<std::string> bodies = {
        "",
        "plain",
        R"(\"\\\/\b\f\n\r\t)",
        R"(a\"b\\c\/d\be\ff\ng\rh\ti)",
        R"(\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n)",
        R"(\u0000\u001f\u001F\u0020\u007f\u0080\u00e9\u00E9\u07ff\u0800\u4e2d\uffff)",
        R"(\ud83d\ude00\uD83D\uDE00\udbff\udfff\ud800\udc00)",
        R"(\ud83d)",
        R"(\ud83dx)",
        R"(\ud83d\n)",
        R"(\ud83d\u0041)",
        R"(\ud83d\ud83d)",
        R"(\ude00)",
        R"(\u12)",
        R"(\u12G4)",
        R"(\uDZ00)",
        R"(\ud83d\uDE0)",
        R"(\ud83d\u)",
        R"(\ud83d\)",
        R"(\x)",
        R"(\U0041)",
        R"(\)",
        R"(abc\)",
        "\xC3\xA9\xC3\xB6\xC3\x9F\xE4\xB8\xAD\xF0\x9F\x98\x80\xEF\xBF\xBF\xF4\x8F\xBF\xBF\x7F",
        "r\xC3\xA9sum\xC3\xA9 gr\xC3\xB6\xC3\x9F" "e",
        "\xC3",
        "\xC3(",
        "\xC0\x80",
        "\xC1\xBF",
        "\xE0\x80\x80",
        "\xE0\x9F\xBF",
        "\xED\xA0\x80",
        "\xED\xBF\xBF",
        "\xF0\x8F\xBF\xBF",
        "\xF4\x90\x80\x80",
        "\xF5\x80\x80\x80",
        "\xFF",
        "\x80",
        "\xBF",
        "\xE4\xB8",
        "\xF0\x9F\x98",
        "ab\x01" "cd",
        "\x1f",
        "tab\there",
        "line\nfeed",
        std::string("nul\0byte", 8),
    };
    // Each body alone, behind runs of plain bytes that move it across every alignment of a word
    // or block, and repeated.
    for (const std::string& body : bodies) {
        for (std::size_t lead = 0; lead <= 40; ++lead) {
            const std::string before(lead, 'p');
            expect_literal_like_reference(before + body, "body " + body + " after " + std::to_string(lead));
            expect_literal_like_reference(before + body + "tail tail tail tail", "body " + body + " in the middle");
            expect_literal_like_reference(before + body + body + body, "body " + body + " three times");
        }
    }
}

// The pieces generated literals are made of, each with how often it is drawn.
struct Piece {
    std::string text;
    int weight;
};

const std::vector<Piece>& pieces() {
    static const std::vector<Piece> all = {
        {"a", 20}, {"xyz", 10}, {"    if (value_7 != ", 6}, {" ", 6}, {"/", 2}, {"\x7f", 2},
        {R"(\")", 10}, {R"(\\)", 4}, {R"(\/)", 3}, {R"(\b)", 2}, {R"(\f)", 2}, {R"(\n)", 10}, {R"(\r)", 3},
        {R"(\t)", 8}, {R"(\u0000)", 2}, {R"(\u001f)", 2}, {R"(\u001F)", 2}, {R"(\u0041)", 2}, {R"(\u00e9)", 2},
        {R"(\u00C9)", 2}, {R"(\u4e2d)", 2}, {R"(\ud83d\ude00)", 2}, {R"(\uDBFF\uDFFF)", 1},
        {"\xC3\xA9", 10}, {"\xC3\x9F", 4}, {"\xE4\xB8\xAD", 4}, {"\xF0\x9F\x98\x80", 3}, {"\xC2\x80", 1},
        {"\xDF\xBF", 1}, {"\xEF\xBF\xBF", 1},
        // Faults, drawn rarely so that most literals run long before one.
        {R"(\x)", 1}, {R"(\u12G4)", 1}, {R"(\ud83d)", 1}, {R"(\ud83d\n)", 1}, {R"(\ude00)", 1},
        {"\xC3", 1}, {"\xC3(", 1}, {"\xC0\x80", 1}, {"\xED\xA0\x80", 1}, {"\xF4\x90\x80\x80", 1}, {"\xFF", 1},
        {"\x01", 1}, {"\n", 1},
    };
    return all;
}

bool is_fault(const Piece& p) { return !read_reference("\"" + p.text + "\"", 1).ok; }

// `count` pieces drawn by weight; with `faults` false only pieces that read well.
std::string generated_body(std::mt19937& rng, std::size_t count, bool faults) {
    const auto& all = pieces();
    int total = 0;
    for (const auto& p : all) total += p.weight;
    std::string body;
    while (count > 0) {
        int pick = static_cast<int>(rng() % static_cast<unsigned>(total));
        std::size_t k = 0;
        while (pick >= all[k].weight) pick -= all[k++].weight;
        if (!faults && is_fault(all[k])) continue;
        body += all[k].text;
        --count;
    }
    return body;
}

TEST(JsonStringRead, GeneratedLiteralsLikeTheReference) {
    std::mt19937 rng(20240611);
    for (int round = 0; round < 6000; ++round) {
        const std::size_t count = rng() % 64;
        const std::string body = generated_body(rng, count, round % 4 == 0);
        expect_literal_like_reference(body, "round " + std::to_string(round));
    }
}

// Long literals, dense with escapes and multi-byte characters, of sizes around and well beyond
// any room a reader might take at once, with a fault or a cut-off at their far end or none.
TEST(JsonStringRead, LongLiteralsLikeTheReference) {
    std::mt19937 rng(77);
    const std::vector<std::string> ends = {"", R"(\x)", "\xC3", R"(\ud83d)", R"(\)", "\x01"};
    std::size_t checked = 0;
    for (const std::size_t target : {4000u, 16000u, 32000u, 65000u, 66000u, 70000u, 131000u, 140000u, 300000u}) {
        std::string body = generated_body(rng, target / 3, false);
        for (const std::string& end : ends) {
            expect_literal_like_reference(body + end, "long " + std::to_string(body.size()) + " ending " + end);
            ++checked;
        }
        // The same body with a long plain run in front, which moves every piece of it.
        const std::string shifted = std::string(rng() % 97, 'q') + body;
        expect_literal_like_reference(shifted, "long shifted " + std::to_string(shifted.size()));
    }
    EXPECT_EQ(checked, 54u);
}

}  // namespace
