// Editing one top-level member in place: every other byte stays as it was sent, and texts the
// scan cannot read (or a repeated member) are left to the full parse.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/json/parse.hpp"
#include "core/json/scan.hpp"
#include "core/json/write.hpp"

namespace json = vorn::core::json;

namespace {

struct Row {
    const char* name;
    std::string body;
    std::optional<std::string> edited;  // none: the scan leaves the body to the full parse
};

const Row rows[] = {
    {"flat", R"({"model":"a","stream":true})", R"({"model":"NEW","stream":true})"},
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

TEST(JsonScan, NestingLimit) {
    std::string deep = R"({"model":"a","x":)";
    for (int i = 0; i < json::max_depth; ++i) deep += "[";
    for (int i = 0; i < json::max_depth; ++i) deep += "]";
    deep += "}";
    EXPECT_FALSE(json::scan_object(deep).has_value());
    EXPECT_FALSE(json::parse(deep).has_value());
}

}  // namespace
