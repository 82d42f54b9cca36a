// Setting top-level members of an object in one call: whichever way the copy is made (set into
// a text already in the sorted compact form, walked, or parsed), its bytes are those of the full
// parse with the members set and the sorted write.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json/parse.hpp"
#include "core/json/scan.hpp"
#include "core/json/write.hpp"
#include "core/json/generated_json.hpp"

namespace json = vorn::core::json;
using Outcome = json::SortedEditMade::Outcome;
using Set = std::pair<std::string_view, std::string_view>;

namespace {

// The order of these names decides the default: the oracle asks for max_tokens first and looks at
// max_completion_tokens only when the first is absent. Swapping them changes what several cases
// below expect.
constexpr std::string_view limits[] = {"max_tokens", "max_completion_tokens"};
// Values are JSON texts, so the quotes belong to the value. This one also carries escaped quotes
// and a non-ASCII character.
const Set model_set[] = {{"model", R"("M \"q\" é")"}};
// The value of "a" is already sorted and compact. The oracle parses it and writes it sorted, so a
// way that copies the given bytes as they stand agrees only while this holds.
const Set two_set[] = {{"a", "[1,{\"b\":1,\"z\":0}]"}, {"model", R"("M")"}};
// With this, a text without either limit, or whose deciding limit is null, gets "max_tokens":4096.
const json::DefaultMember limit_fill{"max_tokens", "4096", limits};

// The oracle: the parse, the default decided from the members as sent, the members set, the
// sorted write. None where the text is not JSON.
struct Expected {
    // The sorted write of the document, filled in for non-objects too.
    std::string text;
    // True when the default was set, which takes an object whose deciding holder is null or in
    // which no holder is found.
    bool filled = false;
    bool object = false;
};
// Every value in `set` and the default's value must be valid JSON, since their parses are
// dereferenced unchecked; only `text` may be invalid.
std::optional<Expected> parsed_edit(std::string_view text, std::span<const Set> set,
                                    const std::optional<json::DefaultMember>& fill) {
    auto doc = json::parse(text);
    if (!doc) return std::nullopt;
    Expected e;
    e.object = doc->is_object();
    if (e.object) {
        if (fill) {
            // Starts as "fill" for the case where no holder is present. The first holder found
            // then settles it and ends the loop: in {"max_completion_tokens":null,"max_tokens":0}
            // max_tokens is asked first and holds 0, so nothing is filled although the other is
            // null.
            e.filled = true;
            for (std::string_view holder : fill->holders) {
                if (const json::Value* v = doc->find(holder)) {
                    e.filled = v->is_null();
                    break;
                }
            }
        }
        // Runs after the default is decided, so a member set here cannot change that decision.
        for (const auto& [name, value] : set) doc->set(name, *json::parse(value));
        if (e.filled) doc->set(fill->name, *json::parse(fill->value));
    }
    // Non-objects are written as well: " 12 " becomes 12 and [{"b":1,"a":2}] becomes
    // [{"a":2,"b":1}], with no member set.
    e.text = json::write(*doc, json::Style::Sorted);
    return e;
}

// The one call against the oracle; gives the outcome.
Outcome expect_edit_as_parsed(std::string_view text, std::span<const Set> set,
                              const std::optional<json::DefaultMember>& fill, bool sorted_form) {
    // Text already in the output shows that the call appends, and that it leaves the output as it
    // was when the input is not JSON.
    std::string out = "prefix:";
    const auto made = json::append_sorted_edit(out, text, {set, fill, sorted_form});
    const auto expected = parsed_edit(text, set, fill);
    // The same edit made to the text itself: the same bytes, outcome and default.
    std::string in_place(text);
    const auto made_in_place = json::edit_sorted(in_place, {set, fill, sorted_form});
    EXPECT_EQ(made_in_place.outcome, made.outcome);
    EXPECT_EQ(made_in_place.filled, made.filled);
    // A text that is not JSON must come back from the in-place edit byte for byte as it was sent.
    EXPECT_EQ(in_place, expected ? expected->text : std::string(text));
    if (!expected) {
        EXPECT_EQ(made.outcome, Outcome::NotJson);
        EXPECT_EQ(out, "prefix:");
        return made.outcome;
    }
    // And to its parsed tree.
    auto tree = json::parse(text);
    // `expected` holds a value here, so the same parse has already succeeded and `tree` can be
    // dereferenced. The edit changes the tree, which is why it gets a parse of its own.
    const auto made_in_tree = json::edit_value(*tree, {set, fill, sorted_form});
    EXPECT_EQ(json::write(*tree, json::Style::Sorted), expected->text);
    EXPECT_EQ(made_in_tree.filled, expected->filled);
    EXPECT_EQ(out, "prefix:" + expected->text);
    EXPECT_EQ(made.filled, expected->filled);
    // Only the non-object outcome is fixed here. Which of the other ways was taken is returned for
    // the caller to compare, because it depends on the text and on `sorted_form`.
    if (!expected->object) {
        EXPECT_EQ(made.outcome, Outcome::NotObject);
    }
    return made.outcome;
}

// The brackets sit inside the object, so deep(80) nests 81 levels. `levels` must be at least 1:
// with 0 the member "x" has no value and the text is not JSON.
std::string deep(int levels) {
    std::string text = R"({"model":"a","x":)";
    for (int i = 0; i < levels; ++i) text += "[";
    for (int i = 0; i < levels; ++i) text += "]";
    return text + "}";
}

// Counts down and names each member by k % 7, so the keys are both unsorted and repeated: 40 gives
// k5, k4, k3 and so on, 42 members in all under 9 different names. The comma after each one is
// always followed by "s", so a count of 0 is valid too.
std::string many_members(int count) {
    std::string text = "{";
    for (int k = count; k > 0; --k) text += "\"k" + std::to_string(k % 7) + "\":" + std::to_string(k) + ",";
    return text + R"("s":"\n","model":1})";
}

// An array of many values (more than the walk's index keeps between texts).
std::string large_array(int count) {
    // The nested "b" stands before "a", and "z" before "model", so the sorted copy has to move the
    // long array at both levels rather than copy the text through.
    std::string text = R"({"z":{"b":1,"a":[)";
    for (int k = 0; k < count; ++k) text += (k ? "," : "") + std::to_string(k % 10);
    return text + R"(]},"model":"x"})";
}

TEST(JsonSortedEdit, EveryWayGivesTheBytesOfTheParse) {
    struct Case {
        const char* name;
        std::string text;
        // What the caller claims about the text, not a fact about it. Several cases claim it
        // wrongly and must still give the oracle's bytes.
        bool sorted_form;
        // The outcome expected when `model_set` is applied, the same with and without the default.
        Outcome way;
    };
    const Case cases[] = {
        {"sorted form, members spliced", R"({"messages":[],"stream":true})", true, Outcome::Spliced},
        {"sorted form, limit null", R"({"max_tokens":null,"model":"x"})", true, Outcome::Spliced},
        {"sorted form, limit set", R"({"max_completion_tokens":5,"model":"x"})", true, Outcome::Spliced},
        {"empty object in the sorted form", "{}", true, Outcome::Spliced},
        {"said sorted but is not", R"({"stream":true,"messages":[]})", true, Outcome::Walked},
        {"said sorted, white space", R"({"model": "x"})", true, Outcome::Walked},
        {"said sorted, a repeated model", R"({"model":"a","model":"b"})", true, Outcome::Walked},
        {"out of order, nested", R"({"z":{"y":[{"b":1,"a":2}],"x":"\u00e9\n"},"model":"old","b":-0.5})", false, Outcome::Walked},
        {"model missing: put in its place", R"({"zeta":1,"alpha":[true,false,null]})", false, Outcome::Walked},
        {"limit null", R"({"max_tokens":null,"messages":[]})", false, Outcome::Walked},
        {"limit held", R"({"max_tokens":10,"messages":[]})", false, Outcome::Walked},
        {"other limit null", R"({"max_completion_tokens":null})", false, Outcome::Walked},
        {"other limit held", R"({"max_completion_tokens":"no"})", false, Outcome::Walked},
        {"first limit decides", R"({"max_completion_tokens":null,"max_tokens":0})", false, Outcome::Walked},
        {"repeated limit: the first decides", R"({"max_tokens":null,"max_tokens":1})", false, Outcome::Walked},
        {"repeated model: the first set", R"({"model":"a","b":1,"model":"b"})", false, Outcome::Walked},
        {"white space everywhere", " {\n \"b\" : [ 1 , { \"d\" : true , \"c\" : null } ] ,\t\"a\" : \"\" }\r\n", false, Outcome::Walked},
        {"more members than the small sort takes", many_members(40), false, Outcome::Walked},
        {"a large array", large_array(40000), false, Outcome::Walked},
        {"escaped key", R"({"mod\u0065l":"x","b":1})", false, Outcome::Parsed},
        {"escaped nested key", R"({"o":{"k\"ey":1}})", false, Outcome::Parsed},
        {"number with an exponent", R"({"n":1.5e3})", false, Outcome::Parsed},
        {"long number", R"({"n":0.)" + std::string(320, '7') + "}", false, Outcome::Parsed},
        {"nesting the walk leaves", deep(80), false, Outcome::Parsed},
        {"lone surrogate", R"({"s":"\ud800"})", false, Outcome::NotJson},
        {"surrogate pair", R"({"s":"\ud83d\ude00"})", false, Outcome::Parsed},
        {"an array", R"([{"b":1,"a":2}])", false, Outcome::NotObject},
        {"a number", " 12 ", true, Outcome::NotObject},
        {"not JSON", R"({"model":"x",})", false, Outcome::NotJson},
        {"trailing bytes", R"({"a":1} x)", true, Outcome::NotJson},
        {"invalid UTF-8", "{\"a\":\"\xff\"}", false, Outcome::NotJson},
        {"nesting the parser refuses", deep(600), false, Outcome::NotJson},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::optional<json::DefaultMember> fills[] = {std::nullopt, limit_fill};
        for (const auto& fill : fills) {
            EXPECT_EQ(expect_edit_as_parsed(c.text, model_set, fill, c.sorted_form), c.way);
            // For spliced cases the way taken with two members is left open, and only the bytes
            // and the default are held to the oracle. Every other case must take the same way as
            // with one member.
            const Outcome two = expect_edit_as_parsed(c.text, two_set, fill, c.sorted_form);
            if (c.way != Outcome::Spliced) {
                EXPECT_EQ(two, c.way);
            }
        }
        // With nothing to set and no default the result is simply the sorted copy. The returned
        // outcome is not compared here.
        expect_edit_as_parsed(c.text, {}, std::nullopt, c.sorted_form);
    }
    // A repeated limit in a text said to be sorted: set into only where no default is decided.
    const std::string repeated_limit = R"({"max_tokens":null,"max_tokens":3})";
    EXPECT_EQ(expect_edit_as_parsed(repeated_limit, model_set, std::nullopt, true), Outcome::Spliced);
    // With the default asked for, the oracle finds the first max_tokens null and fills it, so the
    // outcome differs from the line above while the bytes must still agree.
    EXPECT_EQ(expect_edit_as_parsed(repeated_limit, model_set, limit_fill, true), Outcome::Walked);
}

// Generated objects: keys from a small set (repeats, the members set and the limits among
// them) in random order, nesting, escapes, numbers, white space, and now and then what the
// walk leaves to the parse. Each is edited as sent, and its edited copy (in the sorted form)
// again as said sorted.
TEST(JsonSortedEdit, GeneratedObjectsMatchTheParse) {
    // A constant seed makes every run draw the same texts, so a failing one can be met again.
    vorn::test_json::Xorshift next{0x2545f4914f6cdd1dull};
    // The escaped spelling of model must stay last: the vocabulary and the key draw below both
    // leave it out by taking one element fewer.
    const char* keys[] = {"a", "b", "model", "max_tokens", "max_completion_tokens", "Z", "\xc3\xa9", "", "ab", "mod\\u0065l"};
    const char* strings[] = {R"("plain")", R"("with \"quotes\"")", R"("\u00e9\n\/")", "\"\xe4\xb8\xad\"", R"("")", R"("a\\b")"};
    // 12345678901234567890 is above the signed 64-bit maximum yet below the unsigned one, and 1e2
    // has the exponent that the table above expects to be parsed rather than walked.
    const char* numbers[] = {"0", "-1", "3.25", "12345678901234567890", "-0.0", "7", "1e2"};
    // Repeated entries weight the draw: three of the six put nothing between the tokens.
    const char* spaces[] = {"", "", "", " ", "\n ", "\t"};
    // Nested keys without the escaped one.
    const vorn::test_json::Vocabulary vocabulary{std::span<const char* const>(keys, std::size(keys) - 1), strings, numbers, spaces};
    const auto value = [&](std::string& out, int depth) { vorn::test_json::append_value(out, next, vocabulary, depth); };
    int walked = 0;
    int spliced = 0;
    constexpr int count = 3000;
    for (int n = 0; n < count; ++n) {
        std::string text = "{";
        // Draws 0 to 7 members, so the empty object comes up as well.
        for (std::uint64_t k = 0, members = next(8); k < members; ++k) {
            if (k) text += ',';
            text += spaces[next(std::size(spaces))];
            text += '"';
            // Every fifth text draws from all ten keys; the others draw from the first nine and so
            // have no escaped top-level key. This keeps the texts that need the parse in the
            // minority, which the count at the end relies on.
            text += keys[next(std::size(keys) - (n % 5 == 0 ? 0 : 1))];
            text += "\":";
            text += spaces[next(std::size(spaces))];
            value(text, 1);
        }
        text += '}';
        SCOPED_TRACE(text);
        const std::optional<json::DefaultMember> fill =
            next(2) ? std::optional<json::DefaultMember>(limit_fill) : std::nullopt;
        // Two draws in three set the model alone, the third sets "a" and the model.
        const std::span<const Set> set = next(3) ? std::span<const Set>(model_set) : std::span<const Set>(two_set);
        walked += expect_edit_as_parsed(text, set, fill, false) == Outcome::Walked;
        // An edit with nothing to set turns the text into its sorted form. The assertion also
        // stops the test if the generator ever makes a text that is not JSON.
        const auto sorted = parsed_edit(text, {}, std::nullopt);
        ASSERT_TRUE(sorted.has_value());
        // The edit starts again from the sorted copy, not from the edited one, so the default is
        // decided anew from the members as sent.
        spliced += expect_edit_as_parsed(sorted->text, set, fill, true) == Outcome::Spliced;
    }
    // Equal bytes alone would also come from parsing every text. These floors, 2100 walked and
    // 1500 spliced out of 3000, fail if the quicker ways quietly stop being taken.
    EXPECT_GT(walked, count * 7 / 10);
    EXPECT_GT(spliced, count / 2);
}

}  // namespace

namespace {

// Reading a few top-level members in one call: where the scan reads them, their values are the
// ones the parse's `find` gives; elsewhere the tree is given.
TEST(JsonTopLevelRead, ScannedWhereItCanElseParsed) {
    using Way = json::TopLevelRead::Way;
    struct Case {
        const char* name;
        std::string text;
        Way way;
    };
    const Case cases[] = {
        {"both there", R"({"stream":true,"x":{"model":1},"model":"m"})", Way::Scanned},
        {"one missing", R"( {"model" : "a\"b"} )", Way::Scanned},
        {"a repeated member", R"({"model":"a","model":"b","stream":false})", Way::Parsed},
        {"a repeat of another key", R"({"a":1,"a":2,"model":"m"})", Way::Scanned},
        {"an escaped key", R"({"mod\u0065l":"m","stream":true})", Way::Parsed},
        {"not an object", R"(["model"])", Way::Parsed},
        {"not JSON", R"({"model":"m",})", Way::NotJson},
        {"invalid UTF-8", "{\"model\":\"\xff\"}", Way::NotJson},
    };
    constexpr std::string_view names[] = {"model", "stream"};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::optional<json::ScannedMember> found[2];
        // `found` runs parallel to `names`: the member noted at index k is the one named names[k].
        json::WatchedMembers watched{names, found};
        const auto read = json::read_top_level_members(c.text, watched);
        EXPECT_EQ(read.way, c.way);
        // The tree comes only with the parsed way; a scanned or an invalid text gives none.
        EXPECT_EQ(read.tree.has_value(), c.way == Way::Parsed);
        const auto parsed = json::parse(c.text);
        for (std::size_t k = 0; k < 2; ++k) {
            // Unless the text was scanned, no position may be left behind, not even for a member
            // met before the scan gave up. Skipping here also keeps `parsed` from being
            // dereferenced for texts that are not JSON.
            if (c.way != Way::Scanned) {
                EXPECT_FALSE(found[k].has_value());
                continue;
            }
            const json::Value* expected = parsed->find(names[k]);
            ASSERT_EQ(found[k].has_value(), expected != nullptr);
            if (!expected) continue;
            // The positions are byte offsets into the text, with the end exclusive. Both sides are
            // compared as written JSON, so it is the value that must agree, not its spelling.
            const auto value = json::parse(std::string_view(c.text).substr(found[k]->value_begin, found[k]->value_end - found[k]->value_begin));
            EXPECT_EQ(json::write(*value), json::write(*expected));
        }
        if (c.way == Way::Parsed) {
            EXPECT_EQ(json::write(*read.tree), json::write(*parsed));
        }
    }
}

}  // namespace

namespace {

// A copy opened once for the edits to come gives, for each edit, the bytes and the `filled` of
// the one call on the text; the members read in the same walk are those the scan notes.
// `made_from_copy` counts the edits made from an opened copy.
void expect_opened_as_edited(std::string_view text, int& made_from_copy) {
    using Way = json::TopLevelRead::Way;
    constexpr std::string_view names[] = {"model", "stream", "max_tokens"};
    // Opening settles which names can be set later. The edits below bring values of their own, and
    // those must appear in the result.
    const Set open_set[] = {{"a", ""}, {"model", ""}};
    // Three ways to open: for the model with a default, for "a" and the model with a default, and
    // for the model without one. The edits tried below fit some of these and not others.
    const json::SortedEdit shapes[] = {
        {std::span<const Set>(model_set, 1).first(1), json::DefaultMember{"max_tokens", "", limits}, false},
        {open_set, json::DefaultMember{"max_tokens", "", limits}, false},
        {std::span<const Set>(model_set, 1), std::nullopt, false},
    };
    for (const json::SortedEdit& shape : shapes) {
        std::optional<json::ScannedMember> found[3];
        json::WatchedMembers watched{names, found};
        const auto read = json::read_top_level_members(text, watched, shape);
        std::optional<json::ScannedMember> scanned[3];
        // A second read without a shape. It is consulted only to confirm that both reads call the
        // same texts invalid.
        json::WatchedMembers alone{names, scanned};
        const auto by_scan = json::read_top_level_members(text, alone);
        if (read.way == Way::NotJson) {
            EXPECT_EQ(by_scan.way, Way::NotJson);
            continue;
        }
        if (read.way == Way::Parsed) {
            // The fatal assertions need this helper to return void, and they leave only the
            // helper: the calling test goes on with its next text.
            ASSERT_TRUE(read.tree.has_value());
            // The tree is the text as sent; opening for edits must not have set anything in it.
            EXPECT_EQ(json::write(*read.tree), json::write(*json::parse(text)));
        } else {
            // Read by the walk: the members where the scan (or the parse's `find`) has them.
            const auto parsed = json::parse(text);
            for (std::size_t k = 0; k < 3; ++k) {
                const json::Value* expected = parsed->find(names[k]);
                ASSERT_EQ(found[k].has_value(), expected != nullptr) << names[k];
                if (!expected) continue;
                const auto value = json::parse(text.substr(found[k]->value_begin, found[k]->value_end - found[k]->value_begin));
                EXPECT_EQ(json::write(*value), json::write(*expected));
            }
            // Whenever the members were read without the parse, the copy must have been opened
            // too.
            EXPECT_TRUE(read.open.has_value());
        }
        if (!read.open) continue;
        const std::optional<json::DefaultMember> fills[] = {std::nullopt, limit_fill};
        const std::span<const Set> sets[] = {model_set, two_set, {}};
        for (const auto& fill : fills) {
            for (const auto set : sets) {
                std::string want = "prefix:";
                // The reference for each edit is the one call on the original text, which the
                // tests above hold to the full parse.
                const auto made = json::append_sorted_edit(want, text, {set, fill, false});
                std::string got = "prefix:";
                const auto opened = json::append_sorted_edit(got, *read.open, {set, fill, false});
                // A copy serves an edit when each name set is among those it was opened for, and a
                // default only if it was opened with one. Setting "a" and the model on a copy
                // opened for the model alone is refused, while an empty set fits any copy. Of the
                // 18 edits tried on a text that opens under every shape, 4, 6 and 2 fit, 12 in
                // all.
                const bool opened_for = std::all_of(set.begin(), set.end(), [&](const Set& s) {
                    return std::any_of(shape.set.begin(), shape.set.end(), [&](const Set& o) { return o.first == s.first; });
                }) && (!fill || shape.fill);
                ASSERT_EQ(opened.has_value(), opened_for);
                if (!opened) {
                    // A refused edit must leave the output as it was, so that a caller can fall
                    // back to the one call with the same string.
                    EXPECT_EQ(got, "prefix:");
                    continue;
                }
                EXPECT_EQ(got, want);
                EXPECT_EQ(opened->filled, made.filled);
                ++made_from_copy;
            }
        }
    }
}

TEST(JsonOpenSortedCopy, EditsFromTheOpenedCopyAreTheEditsOfTheText) {
    const std::string cases[] = {
        R"({"messages":[],"stream":true})",
        R"({"model":"x","max_tokens":null})",
        R"({"max_completion_tokens":5,"model":"x"})",
        "{}",
        R"({"b":1})",
        R"({"z":1})",
        R"({"a":0,"z":1})",
        R"({"max_tokens":1,"max_tokens":null,"model":"a","model":"b"})",
        R"({"stream":true,"stream":false})",
        R"({"Z":{"model":1},"aa":[1,{"z":0,"a":"\u00e9"}],"n":-0.5})",
        " {\n \"b\" : [ 1 , { \"d\" : true } ] ,\t\"a\" : \"\" }\r\n",
        R"({"mod\u0065l":"x"})",
        R"({"n":1e5,"model":"x"})",
        R"([{"model":1}])",
        R"({"model":"x",})",
        "{\"a\":\"\xff\"}",
        deep(80),
        many_members(40),
    };
    int made_from_copy = 0;
    for (const std::string& text : cases) {
        SCOPED_TRACE(text);
        expect_opened_as_edited(text, made_from_copy);
    }
    // The 18 texts could give at most 216 edits, 12 each. The floor leaves room for those that are
    // invalid or need the parse, yet fails if copies stop being opened.
    EXPECT_GT(made_from_copy, 100);
}

TEST(JsonOpenSortedCopy, GeneratedObjectsOpenAsTheyEdit) {
    vorn::test_json::Xorshift next{0x9e3779b97f4a7c15ull};
    const char* keys[] = {"a", "b", "model", "max_tokens", "max_completion_tokens", "stream", "\xc3\xa9", "", "ab", "mod\\u0065l"};
    const char* strings[] = {R"("plain")", R"("with \"quotes\"")", R"("\u00e9\n\/")", "\"\xe4\xb8\xad\"", R"("")"};
    // With null among the numbers, a generated limit can be null and so call for the default.
    const char* numbers[] = {"0", "-1", "3.25", "null", "-0.0", "7", "1e2"};
    const char* spaces[] = {"", "", "", " ", "\n ", "\t"};
    const vorn::test_json::Vocabulary vocabulary{std::span<const char* const>(keys, std::size(keys) - 1), strings, numbers, spaces};
    int made_from_copy = 0;
    for (int n = 0; n < 2000; ++n) {
        std::string text = "{";
        for (std::uint64_t k = 0, members = next(7); k < members; ++k) {
            if (k) text += ',';
            text += spaces[next(std::size(spaces))];
            text += '"';
            // Here one text in seven may hold the escaped key.
            text += keys[next(std::size(keys) - (n % 7 == 0 ? 0 : 1))];
            text += "\":";
            vorn::test_json::append_value(text, next, vocabulary, 1);
        }
        text += '}';
        SCOPED_TRACE(text);
        expect_opened_as_edited(text, made_from_copy);
        // And as its own sorted copy.
        const auto sorted = parsed_edit(text, {}, std::nullopt);
        ASSERT_TRUE(sorted.has_value());
        // Sorted input goes through the same helper, whose edits never claim the sorted form, so
        // the copy is opened without that hint.
        expect_opened_as_edited(sorted->text, made_from_copy);
    }
    // Each round reads two texts of at most 12 edits, 48000 in all; more than 32000 of them must
    // come from an opened copy.
    EXPECT_GT(made_from_copy, 2000 * 2 * 8);
}

}  // namespace
