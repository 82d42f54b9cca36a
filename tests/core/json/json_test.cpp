/*
 * Checks the JSON parser and writers against exact results: error texts with positions, number
 * kinds, decoded strings, source ranges, key order and the bytes of the written forms. A typical
 * test parses a text, asserts that a value came back before dereferencing it, then reads, edits or
 * writes that value and compares. The quoting tests also build their own expected literal with a
 * plain byte loop, so the faster writers are compared with independent code. Random texts come
 * from a fixed seed, so a failing round can be repeated. No test depends on another having run
 * first.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "core/json/parse.hpp"
#include "core/json/write.hpp"

namespace json = vorn::core::json;

namespace {

struct ErrorCase {
    std::string input;
    std::string expected;  // whole error text with its position
};

TEST(JsonParse, ErrorTextsCarryTheirPositions) {
    const ErrorCase cases[] = {
        {"", "EOF while parsing a value at line 1 column 0"},
        {"   ", "EOF while parsing a value at line 1 column 3"},
        {"{\"a\":1} x", "trailing characters at line 1 column 9"},
        {"[1] [2]", "trailing characters at line 1 column 5"},
        {"{\"a\" 1}", "expected `:` at line 1 column 6"},
        {"{\"a\":1", "EOF while parsing an object at line 1 column 6"},
        {"{\"a\":1,", "EOF while parsing an object at line 1 column 7"},
        {"[1,2", "EOF while parsing a list at line 1 column 4"},
        {"[1 2]", "expected `,` or `]` at line 1 column 4"},
        {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
        {"{\"a\":1,}", "trailing comma at line 1 column 8"},
        {"[1,]", "trailing comma at line 1 column 4"},
        {"{1:2}", "key must be a string at line 1 column 2"},
        {"\"abc", "EOF while parsing a string at line 1 column 4"},
        {"\"a\x01\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
        {"\"\\q\"", "invalid escape at line 1 column 3"},
        {"01", "invalid number at line 1 column 2"},
        {"-x", "invalid number at line 1 column 2"},
        {"1.x", "invalid number at line 1 column 3"},
        {"1e400", "number out of range at line 1 column 5"},
        {"nul", "EOF while parsing a value at line 1 column 3"},
        {"nulx", "expected ident at line 1 column 4"},
        {"x", "expected value at line 1 column 1"},
        {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
        {"{\n  \"a\": 1,\n  \"b\" 2\n}", "expected `:` at line 3 column 7"},
        {"[\n", "EOF while parsing a list at line 2 column 0"},
        {"\"\xFF\"", "invalid unicode code point at line 1 column 2"},
    };
    for (const auto& c : cases) {
        auto r = json::parse(c.input);
        ASSERT_FALSE(r.has_value()) << c.input;
        // The whole text is compared, so a change to the wording or to the way positions are
        // counted fails here.
        EXPECT_EQ(r.error().text(), c.expected) << "input: " << c.input;
    }
}

TEST(JsonParse, NestingStopsAt128Levels) {
    // 128 open arrays are the deepest input accepted by default; one more is refused even though
    // its brackets balance.
    std::string ok(128, '[');
    ok += std::string(128, ']');
    EXPECT_TRUE(json::parse(ok).has_value());

    std::string deep(129, '[');
    deep += std::string(129, ']');
    auto r = json::parse(deep);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, "recursion limit exceeded");

    // Far deeper input fails the same way, without exhausting the stack.
    std::string huge(100000, '{');
    // The second brace stands where a key must be, so this input fails at depth one and never
    // reaches the nesting limit. Only the run of square brackets below gets that far.
    EXPECT_EQ(json::parse(huge).error().message, "key must be a string");
    std::string huge_arrays(100000, '[');
    // The limit is hit on the way down, so it is reported rather than the missing closing
    // brackets.
    EXPECT_EQ(json::parse(huge_arrays).error().message, "recursion limit exceeded");
}

// The optional second argument of parse lowers the nesting limit for that call only; the last line
// parses 128 levels again under the default.
TEST(JsonParse, TighterNestingLimit) {
    auto at = [](int levels) { return std::string(levels, '[') + std::string(levels, ']'); };
    EXPECT_TRUE(json::parse(at(127), 127));
    auto r = json::parse(at(128), 127);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "recursion limit exceeded");
    // The offset includes the bracket that went too deep: 127 are accepted, and the 128th is the
    // last byte counted.
    EXPECT_EQ(r.error().offset, 128u);
    EXPECT_TRUE(json::parse(at(128)));
}

// Sorting goes down through arrays into the objects they hold. Keys compare by byte, so "B" (0x42)
// comes before "a" (0x61), and the two "a" members keep their input order, the array before the 0.
TEST(JsonValue, SortKeysAtEveryLevel) {
    auto v = json::parse(R"({"b":1,"a":[{"z":0,"y":{"d":1,"c":2}}],"a":0,"B":2})");
    ASSERT_TRUE(v);
    json::sort_keys(*v);
    EXPECT_EQ(json::write(*v), R"({"B":2,"a":[{"y":{"c":2,"d":1},"z":0}],"a":0,"b":1})");
}

// The parser neither merges nor rejects repeated keys; code that needs unique keys has to look for
// them itself, because find stops at the first match.
TEST(JsonParse, DuplicateKeysStayVisibleInOrder) {
    auto v = json::parse(R"({"b":1,"a":2,"b":3})");
    ASSERT_TRUE(v.has_value());
    const auto& o = v->as_object();
    ASSERT_EQ(o.size(), 3u);
    EXPECT_EQ(o[0].key, "b");
    EXPECT_EQ(o[1].key, "a");
    EXPECT_EQ(o[2].key, "b");
    EXPECT_EQ(*v->find("b")->as_u64(), 1u);  // find returns the first
}

TEST(JsonParse, NumbersKeepKindAndText) {
    struct Case {
        const char* text;
        json::Number::Type type;
        const char* written;
    };
    // The kind follows from the sign, the form and the size. 18446744073709551615 is the largest
    // 64-bit unsigned value and stays U64; one more no longer fits and becomes F64. The writer
    // still gives back the source text, so no digits are lost there and "1.50" keeps its trailing
    // zero.
    const Case cases[] = {
        {"0", json::Number::Type::U64, "0"},
        {"18446744073709551615", json::Number::Type::U64, "18446744073709551615"},
        {"-1", json::Number::Type::I64, "-1"},
        {"-9223372036854775808", json::Number::Type::I64, "-9223372036854775808"},
        {"18446744073709551616", json::Number::Type::F64, "18446744073709551616"},
        {"0.7", json::Number::Type::F64, "0.7"},
        {"1.50", json::Number::Type::F64, "1.50"},
        {"1E5", json::Number::Type::F64, "1E5"},
        {"2.0", json::Number::Type::F64, "2.0"},
        {"1e-400", json::Number::Type::F64, "1e-400"},
    };
    for (const auto& c : cases) {
        auto v = json::parse(c.text);
        ASSERT_TRUE(v.has_value()) << c.text;
        ASSERT_TRUE(v->is_number());
        EXPECT_EQ(v->as_number().type, c.type) << c.text;
        EXPECT_EQ(json::write(*v), c.written) << c.text;
    }
    EXPECT_DOUBLE_EQ(json::parse("0.7")->as_number().f, 0.7);
    // Underflow is accepted and reads as zero, while overflow such as 1e400 is an error.
    EXPECT_EQ(json::parse("1e-400")->as_number().f, 0.0);
}

TEST(JsonParse, StringsDecodeEscapesAndSurrogates) {
    auto v = json::parse(R"("a\"b\\c\/d\b\f\n\r\t\u00e9\ud83d\ude00")");
    ASSERT_TRUE(v.has_value());
    // The surrogate pair joins into one code point: 0x10000 + (0x3D << 10) + 0x200 = 0x1F600,
    // which takes four bytes in UTF-8.
    EXPECT_EQ(v->as_string(), "a\"b\\c/d\b\f\n\r\t\xC3\xA9\xF0\x9F\x98\x80");
    // Half a surrogate pair is refused whichever half it is.
    EXPECT_FALSE(json::parse(R"("\ud83d")").has_value());
    EXPECT_FALSE(json::parse(R"("\ude00")").has_value());
    EXPECT_EQ(json::parse("\"中文\"")->as_string(), "中文");
}

TEST(JsonParse, ValuesRememberTheirSource) {
    std::string text = R"({"a": [1, "xy"], "b": true})";
    auto v = json::parse(text);
    ASSERT_TRUE(v.has_value());
    const auto* a = v->find("a");
    // The range is half open and in bytes of the parsed text: the array covers 6 to 15 and the
    // string inside it 10 to 14, brackets and quotes included. The value is sliced out of the
    // caller's text, so that text must still be at hand.
    EXPECT_EQ(text.substr(a->source_begin(), a->source_end() - a->source_begin()), R"([1, "xy"])");
    const auto& xy = a->as_array()[1];
    EXPECT_EQ(text.substr(xy.source_begin(), xy.source_end() - xy.source_begin()), R"("xy")");
}

TEST(JsonWrite, FloatTexts) {
    struct Case {
        double value;
        const char* text;
    };
    // The digits are the fewest that read back to the same double. Plain notation still holds at
    // 1e15 and at 1e-5, while 1e16 and 1.5e-7 take an exponent, and whole numbers in plain
    // notation keep ".0" so they still look like floats. 9007199254740993 is 2^53 + 1, which a
    // double cannot hold, so the literal is already ...992 before it is formatted. JSON has no
    // infinity or NaN, hence null.
    const Case cases[] = {
        {2.0, "2.0"},
        {0.1, "0.1"},
        {-1.5, "-1.5"},
        {1e15, "1000000000000000.0"},
        {9007199254740993.0, "9007199254740992.0"},
        {1e16, "1e16"},
        {1.5e17, "1.5e17"},
        {1e-5, "0.00001"},
        {1.5e-7, "1.5e-7"},
        {1.2345e-3, "0.0012345"},
        {123.456, "123.456"},
        {0.0, "0.0"},
        {std::numeric_limits<double>::infinity(), "null"},
        {std::nan(""), "null"},
        {5e-324, "5e-324"},
        {1.7976931348623157e308, "1.7976931348623157e308"},
    };
    for (const auto& c : cases) EXPECT_EQ(json::format_f64(c.value), c.text) << c.value;

    // Digits are chosen for float precision. Widening to double first would print the float's
    // rounding error, as in 0.30000001192092896 for 0.3f.
    EXPECT_EQ(json::format_f32(100.0f / 3.0f), "33.333332");
    EXPECT_EQ(json::format_f32(0.1f), "0.1");
    EXPECT_EQ(json::format_f32(2.0f), "2.0");
    EXPECT_EQ(json::write(json::Value(json::Number::from_f32(0.3f))), "0.3");
}

TEST(JsonWrite, StringEscapes) {
    EXPECT_EQ(json::quoted("a\nb\"c中/\\"), "\"a\\nb\\\"c中/\\\\\"");
    EXPECT_EQ(json::quoted(std::string("\b\t\f\r\x01\x1f", 6)), "\"\\b\\t\\f\\r\\u0001\\u001f\"");
    // The explicit length is needed: built from the bare literal, the string would end at the null
    // byte and be empty.
    EXPECT_EQ(json::quoted(std::string("\0", 1)), "\"\\u0000\"");
}

// The literal of a text byte by byte, as the writers' escapes are listed: the reference the
// run-at-a-time writers are held to.
std::string quoted_byte_by_byte(std::string_view text) {
    static constexpr char hex[] = "0123456789abcdef";
    std::string out = "\"";
    for (char ch : text) {
        // Where char is signed, a byte such as 0xC3 is negative and would pass the c < 0x20 test
        // below, so the comparison uses the unsigned value.
        const auto c = static_cast<unsigned char>(ch);
        switch (ch) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\t': out += "\\t"; break;
            case '\n': out += "\\n"; break;
            case '\f': out += "\\f"; break;
            case '\r': out += "\\r"; break;
            default:
                if (c < 0x20) {
                    out += "\\u00";
                    out += hex[c >> 4];
                    out += hex[c & 0xF];
                } else {
                    out += ch;
                }
        }
    }
    out += '"';
    return out;
}

// Texts of every length up to 80 and around the sizes where the writer changes its way (a text
// written in place, one written a piece of 4096 bytes at a time), with no escape, one escape at
// each position, or escapes everywhere; appended after what `out` already holds, and written by
// write_quoted into room of its bound: the same bytes as the byte-by-byte literal. The parser
// reads each literal back to the text (its plain runs are copied a word at a time).
TEST(JsonWrite, QuotedTextsOfEveryLengthMatchTheByteByByteLiteral) {
    std::vector<std::size_t> lengths;
    for (std::size_t n = 0; n <= 80; ++n) lengths.push_back(n);
    for (std::size_t n : {250, 255, 256, 257, 262, 511, 512, 513, 700, 4095, 4096, 4097, 8193}) lengths.push_back(n);
    const std::string specials[] = {"\"", "\\", "\n", std::string(1, '\0'), "\x1f", "\xC3\xA9"};
    const std::string befores[] = {"", "x", std::string(40, 'p')};
    std::size_t checked = 0;
    // A failed ASSERT in here leaves only the lambda, so the loops go on with the next text and
    // the failed one is not counted.
    const auto check = [&](const std::string& text, const std::string& what) {
        const std::string expected = quoted_byte_by_byte(text);
        for (const std::string& before : befores) {
            std::string out = before;
            json::append_quoted(out, text);
            ASSERT_EQ(out, before + expected) << what << " after " << before.size();
        }
        // The bound must cover the worst case, quotes included, because write_quoted gets only a
        // pointer and cannot see where the room ends. It returns the end of what it wrote; the
        // rest of the room is ignored.
        std::string room(json::quoted_size_bound(text.size()), '?');
        char* end = json::write_quoted(room.data(), text);
        ASSERT_EQ(std::string(room.data(), end), expected) << what;
        const auto back = json::parse(expected);
        ASSERT_TRUE(back.has_value()) << what;
        ASSERT_EQ(back->as_string(), text) << what;
        ++checked;
    };
    for (std::size_t n : lengths) {
        std::string plain(n, 'a');
        // Running letters rather than one repeated letter make a block copied to the wrong place
        // show up as a difference.
        for (std::size_t k = 0; k < n; ++k) plain[k] = static_cast<char>('a' + k % 26);
        check(plain, "plain " + std::to_string(n));
        std::string all;
        for (std::size_t k = 0; k < n; ++k) all += (k % 3 == 0) ? '\x01' : (k % 3 == 1) ? '"' : 'z';
        check(all, "escapes everywhere " + std::to_string(n));
        if (n == 0) continue;
        // Short texts try all positions; longer ones take steps to keep the run short. Both 7 and
        // 61 are odd, so the positions still fall on all eight offsets within a word.
        const std::size_t step = n <= 80 ? 1 : n <= 1000 ? 7 : 61;
        for (const std::string& sp : specials) {
            for (std::size_t at = 0; at < n; at += step) {
                std::string text = plain;
                // One byte is replaced, so the two-byte é makes the text n + 1 bytes long.
                text.replace(at, 1, sp);
                check(text, "length " + std::to_string(n) + " at " + std::to_string(at));
            }
        }
    }
    // Lengths 1 to 80 give 6 * 3240 = 19440 texts with a special, and the plain and fully escaped
    // ones too few to reach 20000, so the count also shows that the long lengths ran.
    EXPECT_GT(checked, 20000u);
}

// Generated texts of every byte value, short and long (across the in-place and piecewise ways of
// writing), dense or sparse with bytes to escape: the same bytes as the byte-by-byte literal.
TEST(JsonWrite, GeneratedTextsMatchTheByteByByteLiteral) {
    std::mt19937 rng(4242);
    std::size_t checked = 0;
    for (int round = 0; round < 3000; ++round) {
        // The first 2900 rounds use 0 to 299 bytes, the last 100 use 3000 to 11999.
        const std::size_t size = round < 2900 ? rng() % 300 : 3000 + rng() % 9000;
        // How often a byte is drawn from all 256 values rather than from plain letters.
        const unsigned density = 1 + rng() % 8;
        std::string text(size, 'a');
        for (char& ch : text) {
            // With density 8 all bytes are drawn from the full range, with 1 about one in eight.
            // Such bytes are often not valid UTF-8, which the parser refuses, so these texts are
            // only written and not read back.
            ch = (rng() % 8 < density) ? static_cast<char>(rng() % 256) : static_cast<char>('a' + rng() % 26);
        }
        std::string out = "x";
        json::append_quoted(out, text);
        ASSERT_EQ(out, "x" + quoted_byte_by_byte(text)) << round;
        std::string room(json::quoted_size_bound(text.size()), '?');
        ASSERT_EQ(std::string(room.data(), json::write_quoted(room.data(), text)), quoted_byte_by_byte(text)) << round;
        ++checked;
    }
    EXPECT_EQ(checked, 3000u);
}

// Every character that is escaped or checked, at every offset of strings up to 20 bytes (runs are
// read eight bytes at a time): written with its escape, read back to the same bytes.
TEST(JsonWrite, EscapesAtEveryOffsetRoundTrip) {
    struct Special {
        std::string bytes;
        std::string escaped;
    };
    std::vector<Special> specials = {{"\"", "\\\""}, {"\\", "\\\\"}, {"\n", "\\n"}, {"\t", "\\t"},
                                     {std::string(1, '\0'), "\\u0000"}, {"\x1f", "\\u001f"}, {"\x7f", "\x7f"},
                                     {"/", "/"}, {"\xC3\xA9", "\xC3\xA9"}, {"\xE4\xB8\xAD", "\xE4\xB8\xAD"},
                                     {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"}};
    for (const auto& sp : specials) {
        for (std::size_t len = 0; len <= 20; ++len) {
            // The end is included, so the special character is also tried as the very last one,
            // right before the closing quote.
            for (std::size_t at = 0; at <= len; ++at) {
                const std::string text = std::string(at, 'a') + sp.bytes + std::string(len - at, 'b');
                const std::string expected = "\"" + std::string(at, 'a') + sp.escaped + std::string(len - at, 'b') + "\"";
                EXPECT_EQ(json::quoted(text), expected) << len << " " << at;
                auto back = json::parse(expected);
                ASSERT_TRUE(back) << len << " " << at;
                EXPECT_EQ(back->as_string(), text) << len << " " << at;
            }
        }
    }
    // Invalid UTF-8 and raw control characters are refused at any offset.
    for (std::size_t at = 0; at <= 17; ++at) {
        // In order: a lead byte with no continuation after it, a byte that never occurs in UTF-8,
        // an encoded surrogate (U+D800), and a raw newline.
        for (std::string bad : {std::string("\xC3"), std::string("\xFF"), std::string("\xED\xA0\x80"), std::string("\n")}) {
            const std::string text = "\"" + std::string(at, 'a') + bad + "bbbbbbbbbb\"";
            EXPECT_FALSE(json::parse(text)) << at;
        }
    }
}

// Sorted writing over objects already in order, out of order, with repeated keys and wider than the
// small-object sort.
TEST(JsonWrite, SortedFormOfEveryOrder) {
    struct Case {
        std::string in;
        std::string sorted;
    };
    std::string wide_in = "{";
    std::string wide_sorted = "{";
    // The zero padding makes byte order equal number order; without it "k10" would sort before
    // "k9".
    for (int i = 39; i >= 0; --i) wide_in += (i == 39 ? "" : ",") + std::string("\"k") + (i < 10 ? "0" : "") + std::to_string(i) + "\":" + std::to_string(i);
    for (int i = 0; i < 40; ++i) wide_sorted += (i == 0 ? "" : ",") + std::string("\"k") + (i < 10 ? "0" : "") + std::to_string(i) + "\":" + std::to_string(i);
    wide_in += ",\"k05\":\"again\"}";
    // The repeated k05 was last in the input and belongs right after the first k05, before k06:
    // equal keys keep their input order.
    wide_sorted = wide_sorted.substr(0, wide_sorted.find("\"k06\"")) + "\"k05\":\"again\"," + wide_sorted.substr(wide_sorted.find("\"k06\"")) + "}";
    const std::vector<Case> cases = {
        {R"({"a":1,"b":2,"c":3})", R"({"a":1,"b":2,"c":3})"},
        {R"({"c":3,"b":2,"a":1})", R"({"a":1,"b":2,"c":3})"},
        {R"({"b":1,"a":2,"b":3,"a":4})", R"({"a":2,"a":4,"b":1,"b":3})"},
        {R"({"a":1,"a":0})", R"({"a":1,"a":0})"},
        {R"({"z":{"y":[{"b":0.50,"a":-1e3}],"x":null},"B":true})", R"({"B":true,"z":{"x":null,"y":[{"a":-1e3,"b":0.50}]}})"},
        {wide_in, wide_sorted},
    };
    for (const auto& c : cases) {
        auto v = json::parse(c.in);
        ASSERT_TRUE(v) << c.in;
        // Only keys are compared, never values: `{"a":1,"a":0}` comes out unchanged. Number texts
        // such as 0.50 and -1e3 survive as well.
        EXPECT_EQ(json::write_sorted(*v), c.sorted);
    }
}

TEST(JsonWrite, ThreeLayouts) {
    auto v = json::parse(R"({"b":{"z":1,"y":[]},"a":[1,{"k":{}}],"c":"x"})");
    ASSERT_TRUE(v.has_value());
    EXPECT_EQ(json::write(*v), R"({"b":{"z":1,"y":[]},"a":[1,{"k":{}}],"c":"x"})");
    EXPECT_EQ(json::write_sorted(*v), R"({"a":[1,{"k":{}}],"b":{"y":[],"z":1},"c":"x"})");
    // Members appear in input order again, so write_sorted before it did not reorder the value
    // itself, unlike sort_keys.
    EXPECT_EQ(json::write_pretty(*v),
              "{\n"
              "  \"b\": {\n"
              "    \"z\": 1,\n"
              "    \"y\": []\n"
              "  },\n"
              "  \"a\": [\n"
              "    1,\n"
              "    {\n"
              "      \"k\": {}\n"
              "    }\n"
              "  ],\n"
              "  \"c\": \"x\"\n"
              "}");
    EXPECT_EQ(json::write_pretty(json::Value::object()), "{}");
    EXPECT_EQ(json::write_pretty(json::Value::array()), "[]");
}

TEST(JsonValue, EditAndPointer) {
    json::Value v;
    v.set("model", "m1");
    // set returns the stored value and push the new element, so the role lands in the object
    // inside the array and not in v. The default-built v became an object with the first set.
    v.set("messages", json::Value::array()).push(json::Value::object()).set("role", "user");
    // Setting an existing key replaces its value in place, so "model" stays first.
    v.set("model", "m2");
    EXPECT_EQ(json::write(v), R"({"model":"m2","messages":[{"role":"user"}]})");
    EXPECT_EQ(v.pointer("/messages/0/role")->as_string(), "user");
    EXPECT_EQ(v.pointer("/messages/1"), nullptr);
    // An array index with a leading zero matches nothing, even where the number would be in range;
    // the empty pointer below names the value itself.
    EXPECT_EQ(v.pointer("/messages/01"), nullptr);
    EXPECT_EQ(v.pointer(""), &v);
    json::Value w = json::parse(R"({"a/b":{"~c":5}})").value();
    // In a pointer `~1` stands for a slash and `~0` for a tilde, so these steps name the keys
    // "a/b" and "~c".
    EXPECT_EQ(*w.pointer("/a~1b/~0c")->as_u64(), 5u);
    EXPECT_TRUE(v.erase("model"));
    // erase reports whether the key was there, so a second call returns false and changes nothing.
    EXPECT_FALSE(v.erase("model"));
    EXPECT_EQ(json::write(v), R"({"messages":[{"role":"user"}]})");
}

TEST(JsonValue, RoundTripOfArbitraryDocument) {
    // Holds values that are easily lost on the way: a negative zero, a null character inside a
    // string, and an empty key with an empty text.
    const std::string text = R"({"x":[true,false,null,-0.0,1.25e-9,"\u0000é"],"y":{"":""}})";
    auto v = json::parse(text);
    ASSERT_TRUE(v.has_value());
    auto again = json::parse(json::write(*v));
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(*v, *again);
}

}  // namespace
