// Editing one top-level member in place: every other byte stays as it was sent, and texts the
// scan cannot read (or a repeated member) are left to the full parse.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/json/parse.hpp"
#include "core/json/scan.hpp"
#include "core/json/scan_walk.hpp"
#include "core/json/write.hpp"
#include "core/json/generated_json.hpp"

namespace json = vorn::core::json;

namespace {

using vorn::test_json::Xorshift;  // generated cases from a fixed seed

struct Row {
    const char* name;
    std::string body;
    std::optional<std::string> edited;  // none: the scan leaves the body to the full parse
};

const Row rows[] = {
    {"flat", R"({"model":"a","stream":true})", R"({"model":"NEW","stream":true})"},
    {"white space around the object", " \n{\"model\":\"a\"}\r\n", " \n{\"model\":\"NEW\"}\r\n"},
    {"nested objects keep their own model", R"({"meta":{"model":"inner"},"model":"a","x":[{"model":1}]})",
     R"({"meta":{"model":"inner"},"model":"NEW","x":[{"model":1}]})"},
    {"strings holding \"model\"", R"({"note":"\"model\":\"x\"","model":"a"})",
     R"({"note":"\"model\":\"x\"","model":"NEW"})"},
    {"escaped quotes and backslashes", R"({"p":"a\\\"b\\","model" : "a\"b" ,"q":"\u00e9"})",
     R"({"p":"a\\\"b\\","model" : "NEW" ,"q":"\u00e9"})"},
    {"non-ASCII kept", "{\"text\":\"\xe4\xbd\xa0\xe5\xa5\xbd\",\"model\":\"m\"}",
     "{\"text\":\"\xe4\xbd\xa0\xe5\xa5\xbd\",\"model\":\"NEW\"}"},
    {"white space and number forms kept", "{ \"n\" : 1.50e+3 ,\n\t\"m\":-0, \"model\":null ,\"z\":10000000000000000000001 }\r\n",
     "{ \"n\" : 1.50e+3 ,\n\t\"m\":-0, \"model\":\"NEW\" ,\"z\":10000000000000000000001 }\r\n"},
    {"model last and not a string", R"({"a":[],"model":{"x":[1,2]}})", R"({"a":[],"model":"NEW"})"},
    {"duplicate top-level model", R"({"model":"a","model":"b"})", std::nullopt},
    {"no model", R"({"messages":[]})", std::nullopt},
    {"key with an escape", R"({"mod\u0065l":"a"})", std::nullopt},
    {"not an object", R"(["model"])", std::nullopt},
    {"invalid JSON", R"({"model":"a",})", std::nullopt},
    {"trailing characters", R"({"model":"a"} x)", std::nullopt},
    {"bad number", R"({"model":"a","n":01})", std::nullopt},
    {"lone surrogate left to the parser", R"({"model":"a","s":"\ud800"})", std::nullopt},
    {"invalid UTF-8", "{\"model\":\"a\",\"s\":\"\xff\"}", std::nullopt},
};

TEST(JsonScan, ModelEditedInPlace) {
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        auto edited = json::replace_member(row.body, "model", R"("NEW")");
        EXPECT_EQ(edited, row.edited);
        if (!edited) continue;
        // The edit is what the full parse sees too.
        auto whole = json::parse(*edited);
        ASSERT_TRUE(whole.has_value());
        ASSERT_NE(whole->find("model"), nullptr);
        EXPECT_EQ(whole->find("model")->as_string(), "NEW");
    }
}

// Reading one member by the scan gives what the full parse gives, over the same table: the
// repeated member, escaped keys and invalid texts included.
TEST(JsonScan, MemberReadEqualsTheFullParse) {
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        for (const char* name : {"model", "stream", "missing"}) {
            std::optional<json::Value> expected;
            if (auto whole = json::parse(row.body); whole && whole->is_object())
                if (const json::Value* v = whole->find(name)) expected = *v;
            auto read = json::top_level_member(row.body, name);
            ASSERT_EQ(read.has_value(), expected.has_value()) << name;
            if (read) { EXPECT_EQ(json::write(*read), json::write(*expected)) << name; }
        }
    }
}

// Every text the scan reads is one the parser reads.
TEST(JsonScan, ScanAcceptsOnlyWhatParses) {
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        if (json::scan_object(row.body)) { EXPECT_TRUE(json::parse(row.body).has_value()); }
    }
}

// Numbers: the scan takes a number exactly when the parser does, so one out of range (an
// overflow, at any depth) leaves the whole text to the parse, which refuses it. A table of the
// edges, then generated numbers (fixed seed) around them, with the parser as the judge.
TEST(JsonScan, ScanTakesANumberExactlyWhenTheParseDoes) {
    std::vector<std::string> numbers = {
        "1e400", "-1e400", "1E+309", "1.7976931348623157e308", "1.8e308", "1e-400", "-1e-400", "4.9e-324",
        "0e999999999", "0.5e-99999", std::string(400, '9'), "-" + std::string(309, '9'), std::string(308, '9'),
        "0." + std::string(400, '0') + "1", "0." + std::string(298, '0') + "1", std::string(400, '9') + "e-100",
        "12", "-0", "3.25"};
    Xorshift next{0x2545f4914f6cdd1dull};
    const std::size_t lengths[] = {1, 2, 17, 298, 299, 300, 301, 308, 309, 310, 400};
    auto run = [&](char first) {
        std::string d(1, first);
        const std::size_t n = lengths[next(std::size(lengths))];
        while (d.size() < n) d += static_cast<char>('0' + next(10));
        return d;
    };
    for (int k = 0; k < 3000; ++k) {
        std::string n = next(2) ? "-" : "";
        n += next(4) == 0 ? std::string("0") : run(static_cast<char>('1' + next(9)));
        if (next(2)) n += "." + (next(2) ? run('0') : run(static_cast<char>('1' + next(9))));
        if (next(3) != 0) {
            n += next(2) ? 'e' : 'E';
            n += std::string(next(3) == 0 ? "" : next(2) ? "+" : "-");
            n += std::to_string(next(2) ? 290 + next(40) : next(100000));
        }
        numbers.push_back(std::move(n));
    }
    int refused = 0;
    for (const std::string& n : numbers) {
        for (const std::string& body : {R"({"model":"a","n":)" + n + "}", R"({"model":"a","x":[{"n":)" + n + "}]}"}) {
            SCOPED_TRACE(body.size() > 120 ? body.substr(0, 120) + "…" : body);
            const bool parses = json::parse(body).has_value();
            refused += !parses;
            EXPECT_EQ(json::scan_object(body).has_value(), parses);
            EXPECT_EQ(json::scanned_member(body, "model").has_value(), parses);
        }
    }
    EXPECT_GT(refused, 100);  // the generated numbers do reach past the range
}

// Setting members of a text in the sorted compact form, as a new text and in the text itself:
// both give what the parse, set and sorted write give, or both leave the text to that way.
TEST(JsonScan, SortedMembersSetAsTheSortedWriterWouldWriteThem) {
    using Set = std::pair<std::string_view, std::string>;
    const std::vector<Set> both = {{"max_tokens", "7"}, {"model", R"("M\"x")"}};
    const std::vector<Set> model_only = {{"model", R"("M")"}};
    struct Case {
        const char* name;
        std::string body;
        const std::vector<Set>* set;
        bool edited;
    };
    const Case cases[] = {
        {"empty object", "{}", &both, true},
        {"both missing, in the middle", R"({"a":1,"messages":[{"model":"in"}],"stream":true})", &both, true},
        {"one there, one missing", R"({"max_tokens":1,"messages":[],"model":"old","z":{}})", &both, true},
        {"both there", R"({"max_tokens":null,"model":""})", &both, true},
        {"all before", R"({"a":[1,2]})", &both, true},
        {"all after", "{\"zz\":\"\xc3\xa9\"}", &model_only, true},
        {"repeated key not set", R"({"a":1,"a":2,"model":"x"})", &model_only, true},
        {"repeated key set", R"({"model":"x","model":"y"})", &model_only, false},
        {"not sorted", R"({"stream":true,"messages":[]})", &model_only, false},
        {"white space", R"({"model": "x"})", &model_only, false},
        {"not an object", R"([1])", &model_only, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto copy = json::set_sorted_members(c.body, *c.set);
        std::string in_place = c.body;
        const bool done = json::set_sorted_members_in_place(in_place, *c.set);
        EXPECT_EQ(done, c.edited);
        EXPECT_EQ(copy.has_value(), c.edited);
        if (!c.edited) {
            EXPECT_EQ(in_place, c.body);
            continue;
        }
        auto whole = json::parse(c.body);
        ASSERT_TRUE(whole.has_value());
        for (const Set& s : *c.set) whole->set(s.first, *json::parse(s.second));
        const std::string expected = json::write(*whole, json::Style::Sorted);
        EXPECT_EQ(copy, expected);
        EXPECT_EQ(in_place, expected);
    }
}

// What the gateway writes for an object whose model it sets: the parse, the first `model` set,
// the sorted compact write.
std::optional<std::string> parsed_and_sorted(std::string_view text, std::string_view model) {
    auto doc = json::parse(text);
    if (!doc || !doc->is_object() || !doc->find("model")) return std::nullopt;
    *doc->find("model") = json::Value(model);
    return json::write(*doc, json::Style::Sorted);
}

// The one call that copies any text gives the bytes of the parse and sorted write for every
// text that has a model (by the walk where the walk copies it, by the tree elsewhere) and
// writes nothing for any other.
void expect_one_call_same_as_parse(std::string_view text, std::string_view model, bool walked) {
    using Outcome = json::SortedSetMember::Outcome;
    std::string quoted;
    json::append_quoted(quoted, model);
    std::string out = "prefix:";
    const auto made = json::append_sorted_set_member(out, text, "model", quoted);
    const auto expected = parsed_and_sorted(text, model);
    if (!expected) {
        EXPECT_EQ(out, "prefix:");
        EXPECT_EQ(made.outcome, json::parse(text) ? Outcome::NoMember : Outcome::NotJson);
        return;
    }
    EXPECT_EQ(out, "prefix:" + *expected);
    EXPECT_EQ(made.outcome, walked ? Outcome::Walked : Outcome::Parsed);
    EXPECT_EQ(made.tree.has_value(), !walked);
}

// The sorted copy made from the text gives the bytes of the parse and sorted write, or leaves
// the text to that way (and `out` as it was).
void expect_same_as_parse(std::string_view text, std::string_view model, std::optional<bool> copied = {}) {
    std::string quoted;
    json::append_quoted(quoted, model);
    std::string out = "prefix:";
    const bool done = json::append_sorted_with_member(out, text, "model", quoted);
    expect_one_call_same_as_parse(text, model, done);
    if (copied) {
        EXPECT_EQ(done, *copied);
    }
    if (!done) {
        EXPECT_EQ(out, "prefix:");
        return;
    }
    auto expected = parsed_and_sorted(text, model);
    ASSERT_TRUE(expected.has_value());
    EXPECT_EQ(out, "prefix:" + *expected);
}

TEST(JsonScan, SortedCopyWritesWhatTheParseAndSortedWriteGive) {
    struct Case {
        const char* name;
        std::string text;
        bool copied;
    };
    const Case cases[] = {
        {"a stream event", R"({"id":"c1","object":"chat.completion.chunk","created":17,"model":"up","choices":[{"index":0,"delta":{"content":"Hi"},"finish_reason":null}]})", true},
        {"white space everywhere", " {\n \"z\" : [ 1 , { \"b\" : true , \"a\" : null } ] ,\t\"model\" : \"m\" }\r\n", true},
        {"repeated keys keep their order", R"({"b":1,"a":2,"b":3,"model":"x","a":[4]})", true},
        {"the first model is set, a repeated one kept", R"({"model":"x","a":1,"model":"y"})", true},
        {"nested models untouched", R"({"model":"x","m":{"model":"inner","b":{"z":1,"a":2}}})", true},
        {"escaped string values decoded and written again", R"({"model":"x","s":"a\/b\u00e9\n\"q\"\u0001"})", true},
        {"raw non-ASCII and DEL kept", "{\"model\":\"x\",\"s\":\"\xc3\xa9\xe2\x80\xa8\x7f\"}", true},
        {"numbers keep their text", R"({"model":1,"n":[-0,0.50,18446744073709551616,-9223372036854775809,1.0]})", true},
        {"empty containers", R"({"o":{},"a":[],"model":"x","e":[{},[[]]]})", true},
        {"keys in byte order", "{\"\xc3\xa9\":1,\"Z\":2,\"a\":3,\"\":4,\"model\":5}", true},
        {"no model", R"({"a":1})", false},
        {"model only nested", R"({"a":{"model":"x"}})", false},
        {"an escaped key", R"({"model":"x","o":{"k\u0065y":1}})", false},
        {"an escaped top-level key", R"({"mod\u0065l":"x"})", false},
        {"a number with an exponent", R"({"model":"x","n":1e400})", false},
        {"a long number", R"({"model":"x","n":)" + std::string(320, '1') + "}", false},
        {"not JSON", R"({"model":"x",})", false},
        {"trailing bytes", R"({"model":"x"} x)", false},
        {"not an object", R"(["model"])", false},
        {"invalid UTF-8", "{\"model\":\"\xff\"}", false},
        {"a lone surrogate", R"({"model":"x","s":"\ud800"})", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        expect_same_as_parse(c.text, "NEW \"model\" \xc3\xa9", c.copied);
    }
    std::string deep = R"({"model":"a","x":)";
    for (int i = 0; i < 100; ++i) deep += "[";
    for (int i = 0; i < 100; ++i) deep += "]";
    deep += "}";
    expect_same_as_parse(deep, "m", false);
}

// Generated objects (random keys in random order, repeats, nesting, escapes, numbers, white
// space): the copy is what the parse and sorted write give, and it is made for most of them.
TEST(JsonScan, SortedCopyMatchesTheParseOnGeneratedObjects) {
    Xorshift next{0x9e3779b97f4a7c15ull};
    const char* keys[] = {"a", "b", "model", "usage", "choices", "Z", "\xc3\xa9", "", "id", "ab"};
    const char* strings[] = {R"("plain")", R"("with \"quotes\"")", R"("\u00e9\n")", "\"\xe4\xb8\xad\"", R"("")", R"("a\\b")"};
    const char* numbers[] = {"0", "-1", "3.25", "1.0", "12345678901234567890", "-0.0", "7"};
    const char* spaces[] = {"", "", "", " ", "\n ", "\t"};
    const vorn::test_json::Vocabulary vocabulary{keys, strings, numbers, spaces};
    const auto value = [&](std::string& out, int depth) { vorn::test_json::append_value(out, next, vocabulary, depth); };
    int copied = 0;
    constexpr int count = 2000;
    for (int n = 0; n < count; ++n) {
        std::string text = "{";
        const std::uint64_t members = 1 + next(7);
        const std::uint64_t model_at = next(members);
        for (std::uint64_t k = 0; k < members; ++k) {
            if (k) text += ',';
            text += spaces[next(std::size(spaces))];
            json::append_quoted(text, k == model_at ? "model" : keys[next(std::size(keys))]);
            text += ':';
            text += spaces[next(std::size(spaces))];
            value(text, 1);
        }
        text += '}';
        SCOPED_TRACE(text);
        std::string quoted = R"("M")";
        std::string out;
        const bool done = json::append_sorted_with_member(out, text, "model", quoted);
        if (done) {
            ++copied;
            EXPECT_EQ(out, parsed_and_sorted(text, "M"));
        } else {
            EXPECT_TRUE(out.empty());
        }
        expect_one_call_same_as_parse(text, "M", done);
    }
    EXPECT_GT(copied, count * 9 / 10);
}

// The copy checks the text in the same walk that writes it: whatever the parser refuses, at
// any depth and at any place in the text, is refused and leaves the output as it was.
TEST(JsonScan, SortedCopyRefusesWhatTheParserRefuses) {
    const std::string refused[] = {
        R"({"model":"x","s":"a)" "\x01" R"("})",          // a control byte in a string
        R"({"model":"x","o":{"k":"a)" "\n" R"("}})",        // ... nested
        R"({"model":"x","s":"\q"})",                     // an unknown escape
        R"({"model":"x","s":"\u12g4"})",                 // a bad hex digit
        R"({"model":"x","s":"\u12"})",                   // a short \u escape
        R"({"model":"x","s":"abc)",                      // an unclosed string
        R"({"model":"x","a":[1,2,]})",                   // a trailing comma in an array
        R"({"model":"x","a":[1 2]})",                    // a missing comma
        R"({"model":"x","o":{"a" 1}})",                  // a missing colon
        R"({"model":"x","o":{1:2}})",                    // a key that is not a string
        R"({"model":"x","n":-})",                        // a sign alone
        R"({"model":"x","n":1.})",                       // a point without digits
        R"({"model":"x","n":.5})",                       // digits only after the point
        R"({"model":"x","n":+1})",                       // a plus sign
        R"({"model":"x","n":[00]})",                     // a leading zero, nested
        R"({"model":"x","b":tru})",                      // a cut literal
        R"({"model":"x","b":nulll})",                    // a literal with more after it
        R"({"model":"x","o":{"a":1})",                   // an unclosed object
        R"({"model":"x","a":[1})",                       // an array closed by a brace
        R"({"model":x})",                                // a bare word for the model
        R"({"model":"x"}})",                             // one brace too many
        "{\"model\":\"x\",\"s\":\"\xc3\"}",              // a cut UTF-8 sequence
        "{\"model\":\"x\",\"s\":\"\xc0\xaf\"}",          // an overlong form
        "{\"model\":\"x\",\"s\":\"\xed\xa0\x80\"}",      // a surrogate in UTF-8
        "{\"model\":\"x\",\"o\":{\"\xff\":1}}",          // invalid UTF-8 in a key
        "{\"model\":\"x\",\"n\":1\xc3\xa9}",             // non-ASCII outside a string
        "{\"model\":\"x\"}\xc2\xa0",                     // non-ASCII after the object
    };
    for (const std::string& text : refused) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(json::parse(text).has_value());
        expect_same_as_parse(text, "m", false);
    }
}

// Every cut and every one-byte change of a few events: the copy is refused or equals the parse
// and sorted write.
TEST(JsonScan, SortedCopyOfDamagedTextsIsRefusedOrRight) {
    const std::string texts[] = {
        R"({"id":"c1","object":"chunk","created":17,"model":"up","choices":[{"index":0,"delta":{"content":"Hi \"x\"\n"},"finish_reason":null}],"usage":{"prompt_tokens":3,"completion_tokens":-0.5}})",
        "{ \"z\" : [ true , false , null , { \"b\" : \"\xe4\xb8\xad\" , \"a\" : [ ] } ] , \"model\" : { } }",
    };
    const char replacements[] = {'"', '\\', ',', ':', '{', '}', '[', ']', '0', '-', '.', 'e', ' ', '\n', 'x', '\x01', '\x80'};
    for (const std::string& text : texts) {
        for (std::size_t cut = 0; cut <= text.size(); ++cut) {
            SCOPED_TRACE(text.substr(0, cut));
            expect_same_as_parse(text.substr(0, cut), "m");
        }
        for (std::size_t at = 0; at < text.size(); ++at) {
            for (const char r : replacements) {
                std::string changed = text;
                changed[at] = r;
                SCOPED_TRACE(changed);
                expect_same_as_parse(changed, "m");
            }
        }
    }
}

// The copy notes the watched top-level members as the scan notes them: the first of each name,
// whether one is repeated; nested keys and strings do not count.
TEST(JsonScan, SortedCopyNotesWatchedMembersAsTheScanDoes) {
    struct Case {
        const char* text;
        std::optional<std::string> usage;
        std::optional<std::string> message;
        bool repeated;
    };
    const Case cases[] = {
        {R"({"model":"x","usage":null})", "null", std::nullopt, false},
        {R"({"message":{"a" : [1]} ,"model":"x"})", std::nullopt, R"({"a" : [1]})", false},
        {"{\"usage\" :\n {\"n\":1}\t, \"model\":\"x\",\"message\":\"m\"}", R"({"n":1})", R"("m")", false},
        {R"({"model":"x","choices":[{"usage":1}],"o":{"message":2}})", std::nullopt, std::nullopt, false},
        {R"({"model":"x","s":"\"usage\":1"})", std::nullopt, std::nullopt, false},
        {R"({"model":"x","usages":1,"messag":2})", std::nullopt, std::nullopt, false},
        {R"({"usage":1,"model":"x","usage":2})", "1", std::nullopt, true},
    };
    const std::string_view names[] = {"usage", "message"};
    const auto value_of = [](std::string_view text, const std::optional<json::ScannedMember>& m) {
        return m ? std::optional<std::string>(text.substr(m->value_begin, m->value_end - m->value_begin)) : std::nullopt;
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        std::optional<json::ScannedMember> by_copy[2];
        json::WatchedMembers copied{names, by_copy};
        std::string out;
        ASSERT_TRUE(json::append_sorted_with_member(out, c.text, "model", R"("M")", &copied));
        EXPECT_EQ(out, parsed_and_sorted(c.text, "M"));
        std::optional<json::ScannedMember> by_scan[2];
        json::WatchedMembers scanned{names, by_scan};
        ASSERT_TRUE(json::scan_members(c.text, scanned));
        for (const json::WatchedMembers* w : {&copied, &scanned}) {
            EXPECT_EQ(value_of(c.text, w->found[0]), c.usage);
            EXPECT_EQ(value_of(c.text, w->found[1]), c.message);
            EXPECT_EQ(w->repeated, c.repeated);
        }
    }
}

// A copy made with a shape writes what the copy without one writes (and notes the same watched
// members), whether it is made from the shape or by the walk; `from_shape` tells which way the
// case expects.
void expect_same_with_shape(json::SortedShape& shape, std::string_view text, std::optional<bool> from_shape = {}) {
    const std::string_view names[] = {"usage", "message"};
    std::optional<json::ScannedMember> plain_found[2];
    json::WatchedMembers plain_watched{names, plain_found};
    std::string plain = "data: ";
    const bool plain_done = json::append_sorted_with_member(plain, text, "model", R"("M")", &plain_watched);
    std::optional<json::ScannedMember> shaped_found[2];
    json::WatchedMembers shaped_watched{names, shaped_found};
    std::string shaped = "data: ";
    const std::uint64_t reused = shape.reused;
    json::SortedShape entry_shape = shape;
    const bool shaped_done = json::append_sorted_with_member(shaped, text, "model", R"("M")", &shaped_watched, shape);
    EXPECT_EQ(shaped_done, plain_done);
    EXPECT_EQ(shaped, plain);
    // The one call with a shape: the same copy the same way, else the full parse's.
    std::optional<json::ScannedMember> entry_found[2];
    json::WatchedMembers entry_watched{names, entry_found};
    std::string entry = "data: ";
    const auto made = json::append_sorted_set_member(entry, text, "model", R"("M")", &entry_watched, entry_shape);
    using Outcome = json::SortedSetMember::Outcome;
    if (shaped_done) {
        EXPECT_EQ(entry, shaped);
        EXPECT_EQ(made.outcome, shape.reused != reused ? Outcome::Shaped : Outcome::Walked);
    } else if (made.outcome == Outcome::Parsed) {
        EXPECT_EQ(entry, "data: " + parsed_and_sorted(text, "M").value_or("(none)"));
    } else {
        EXPECT_TRUE(made.outcome == Outcome::NoMember || made.outcome == Outcome::NotJson);
        EXPECT_EQ(entry, "data: ");
    }
    if (plain_done) {
        EXPECT_EQ(shaped, "data: " + parsed_and_sorted(text, "M").value_or("(none)"));
    }
    for (std::size_t k = 0; k < 2; ++k) {
        EXPECT_EQ(shaped_found[k].has_value(), plain_found[k].has_value());
        if (shaped_found[k] && plain_found[k]) {
            EXPECT_EQ(shaped_found[k]->value_begin, plain_found[k]->value_begin);
            EXPECT_EQ(shaped_found[k]->value_end, plain_found[k]->value_end);
        }
    }
    EXPECT_EQ(shaped_watched.repeated, plain_watched.repeated);
    if (from_shape) {
        EXPECT_EQ(shape.reused != reused, *from_shape);
    }
}

// Texts one after another through one shape (as the events of a stream): each is copied from
// the shape of the one before where only its unescaped strings differ, and always written as the
// walk writes it.
TEST(JsonScan, SortedCopyFromTheLastShapeWritesWhatTheWalkWrites) {
    const std::string event = R"({"id":"c1","object":"chunk","created":17,"model":"up","choices":[{"index":0,"delta":{"content":"Hi"},"finish_reason":null}]})";
    auto with_content = [](std::string_view content) {
        return R"({"id":"c1","object":"chunk","created":17,"model":"up","choices":[{"index":0,"delta":{"content":")" +
               std::string(content) + R"("},"finish_reason":null}]})";
    };
    std::string many_strings = R"({"model":"x")";
    for (int k = 0; k < 20; ++k) many_strings += ",\"k" + std::string(1, static_cast<char>('t' - k)) + "\":\"s\"";
    many_strings += '}';
    std::string many_strings_changed = many_strings;
    many_strings_changed.replace(many_strings_changed.rfind("\"s\""), 3, "\"changed\"");
    std::string wide = R"({"model":"x")";
    for (int k = 40; k > 0; --k) wide += ",\"w" + std::to_string(k) + "\":\"v" + std::to_string(k) + "\"";
    wide += '}';
    std::string wide_changed = wide;
    wide_changed.replace(wide_changed.find("\"v40\""), 5, "\"other\"");
    struct Case {
        const char* name;
        std::vector<std::string> texts;
        std::vector<bool> from_shape;  // for each text
    };
    const Case cases[] = {
        {"the same event with other strings",
         {event, with_content("there"), with_content(""), with_content("a longer piece of text, with 'quotes'")},
         {false, true, true, true}},
        {"strings the second text kept are fixed bytes after it",
         {event, with_content("x"), with_content("y"), with_content("z").replace(7, 2, "c2"), with_content("w").replace(7, 2, "c2"),
          with_content("v").replace(7, 2, "c2")},
         {false, true, true, false, true, true}},
        {"strings that move in the copy",
         {R"({"z":"1","model":"m","a":{"y":"2","b":["3",{"q":"4","p":"5"}]}})",
          R"({"z":"one","model":"m","a":{"y":"","b":["three",{"q":"four!","p":"5 5"}]}})"},
         {false, true}},
        {"non-ASCII strings", {event, with_content("\xe4\xbd\xa0\xe5\xa5\xbd"), with_content("\xc3\xa9 x \xf0\x9f\x98\x80")},
         {false, true, true}},
        {"a string with an escape takes the walk, and is kept as it is written",
         {event, with_content(R"(a\/b)"), event, with_content(R"(\u00e9\n)"), with_content(R"(\u00e9\n)"), event,
          with_content(R"(a\"b)"), with_content("plain")},
         {false, false, false, false, true, false, false, false}},
        {"invalid UTF-8 or a control byte in a string is refused",
         {event, with_content("\xff"), event, with_content("a\x01"), event, with_content("\xc3"), event, with_content("\xed\xa0\x80")},
         {false, false, false, false, false, false, false, false}},
        {"a string that runs to the end", {event, R"({"id":"c1","object":"chunk","created":17,"model":"up","choices":[{"index":0,"delta":{"content":"Hi)"},
         {false, false}},
        {"another number, literal, key or white space takes the walk",
         {event, with_content("x").replace(with_content("x").find("17"), 2, "18"), event,
          with_content("x").replace(with_content("x").find("null"), 4, "true"), event,
          with_content("x").replace(with_content("x").find("\"index\""), 7, "\"indey\""), event,
          with_content("x").replace(with_content("x").find(",\"created\""), 1, ", "),
          with_content("y").replace(with_content("y").find(",\"created\""), 1, ", ")},
         {false, false, false, false, false, false, false, false, true}},
        {"another model value takes the walk", {event, with_content("x").replace(with_content("x").find("\"up\""), 4, "\"other\""), event},
         {false, false, false}},
        {"the model's value is not a hole",
         {R"({"model":{"name":"a"},"s":"x"})", R"({"model":{"name":"b"},"s":"x"})", R"({"model":{"name":"b"},"s":"y"})"},
         {false, false, true}},
        {"a watched member there keeps no shape",
         {R"({"model":"m","usage":{"n":"1"},"s":"x"})", R"({"model":"m","usage":{"n":"2"},"s":"y"})", R"({"model":"m","message":"a"})",
          R"({"model":"m","message":"b"})", R"({"model":"m","s":"x","message":"b","message":"c"})"},
         {false, false, false, false, false}},
        {"more strings than holes: the later ones must be the same", {many_strings, many_strings, many_strings_changed},
         {false, true, false}},
        {"a wide object out of order keeps its shape too", {wide, wide, wide_changed}, {false, true, false}},
        {"texts the copy refuses", {event, R"({"model":"x",})", event, with_content("y") + " x", "{}", "{}"},
         {false, false, false, false, false, false}},
        {"keys repeated", {R"({"b":"1","a":"2","b":"3","model":"x","a":["4"]})", R"({"b":"one","a":"two","b":"3!","model":"x","a":["4?"]})"},
         {false, true}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(c.texts.size(), c.from_shape.size());
        json::SortedShape shape;
        for (std::size_t k = 0; k < c.texts.size(); ++k) {
            SCOPED_TRACE(c.texts[k]);
            expect_same_with_shape(shape, c.texts[k], c.from_shape[k]);
        }
    }
    // Another member name or value than the shape was made with.
    json::SortedShape shape;
    std::string out;
    ASSERT_TRUE(json::append_sorted_with_member(out, event, "model", R"("M")", nullptr, shape));
    out.clear();
    ASSERT_TRUE(json::append_sorted_with_member(out, event, "model", R"("N")", nullptr, shape));
    EXPECT_EQ(out, parsed_and_sorted(event, "N"));
    out.clear();
    ASSERT_TRUE(json::append_sorted_with_member(out, event, "id", R"("I")", nullptr, shape));
    auto doc = json::parse(event);
    *doc->find("id") = json::Value("I");
    EXPECT_EQ(out, json::write(*doc, json::Style::Sorted));
    EXPECT_EQ(shape.reused, 0u);
}

// Generated objects, each followed by copies of it with other strings and by every one-byte
// change of it: through the shape, the copy always writes what the walk writes.
TEST(JsonScan, SortedCopyFromTheShapeMatchesTheWalkOnGeneratedTexts) {
    Xorshift next{0x2545f4914f6cdd1dull};
    const char* keys[] = {"a", "b", "model", "choices", "Z", "\xc3\xa9", "", "id", "ab"};
    const char* contents[] = {"", "x", "plain words", "\xe4\xb8\xad", "\\\"", "\\u00e9", "\xff", "a\"", "\x7f", "\xc3\xa9\xc3"};
    const char* values[] = {"0", "-1.5", "true", "null", "[]", "{}"};
    std::function<void(std::string&, int)> value = [&](std::string& out, int depth) {
        const std::uint64_t kind = depth > 3 ? next(3) : next(5);
        if (kind <= 1) {
            out += '"';
            out += contents[next(3)];
            out += '"';
        } else if (kind == 2) {
            out += values[next(std::size(values))];
        } else if (kind == 3) {
            out += '[';
            for (std::uint64_t k = 0, n = next(4); k < n; ++k) {
                if (k) out += ',';
                value(out, depth + 1);
            }
            out += ']';
        } else {
            out += '{';
            for (std::uint64_t k = 0, n = next(5); k < n; ++k) {
                if (k) out += ',';
                json::append_quoted(out, keys[next(std::size(keys))]);
                out += next(4) == 0 ? " : " : ":";
                value(out, depth + 1);
            }
            out += '}';
        }
    };
    // The text with the content of each string value swapped at random (keys stay).
    auto restring = [&](std::string_view text) {
        std::string out;
        for (std::size_t i = 0; i < text.size();) {
            if (text[i] != '"') {
                out += text[i++];
                continue;
            }
            std::size_t close = i + 1;
            while (close < text.size() && text[close] != '"') close += text[close] == '\\' ? 2 : 1;
            const bool key = close + 1 < text.size() && (text[close + 1] == ':' || text[close + 1] == ' ');
            out += '"';
            if (key || next(3) == 0) out.append(text.substr(i + 1, close - i - 1));
            else out += contents[next(std::size(contents))];
            out += '"';
            i = close + 1;
        }
        return out;
    };
    json::SortedShape shape;
    for (int n = 0; n < 200; ++n) {
        std::string text = "{";
        const std::uint64_t members = 1 + next(6);
        const std::uint64_t model_at = next(members);
        for (std::uint64_t k = 0; k < members; ++k) {
            if (k) text += ',';
            json::append_quoted(text, k == model_at ? "model" : keys[next(std::size(keys))]);
            text += ':';
            value(text, 1);
        }
        text += '}';
        SCOPED_TRACE(text);
        expect_same_with_shape(shape, text);
        for (int k = 0; k < 4; ++k) {
            const std::string other = restring(text);
            SCOPED_TRACE(other);
            expect_same_with_shape(shape, other);
        }
        if (n % 40 != 0) continue;
        expect_same_with_shape(shape, text);
        const json::SortedShape primed = shape;
        for (std::size_t at = 0; at < text.size(); ++at) {
            for (const char r : {'"', '\\', ',', '}', '0', ' ', 'x', '\x01', '\x80'}) {
                std::string changed = text;
                changed[at] = r;
                SCOPED_TRACE(changed);
                shape = primed;
                expect_same_with_shape(shape, changed);
            }
        }
    }
    EXPECT_GT(shape.reused, 100u);  // many of the texts with other strings
}

TEST(JsonScan, NestingLimit) {
    std::string deep = R"({"model":"a","x":)";
    for (int i = 0; i < json::max_depth; ++i) deep += "[";
    for (int i = 0; i < json::max_depth; ++i) deep += "]";
    deep += "}";
    EXPECT_FALSE(json::scan_object(deep).has_value());
    EXPECT_FALSE(json::parse(deep).has_value());
}

}  // namespace
