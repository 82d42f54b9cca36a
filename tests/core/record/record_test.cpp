// The record codec on small records that use each of its features.

#include <gtest/gtest.h>

#include "core/json/parse.hpp"
#include "core/record/record.hpp"

namespace rec = vorn::core::record;
using rec::field;

namespace sample {

// Decodes small JSON and TOML texts into sample structs and encodes them back, comparing results
// and error messages as exact strings. The structs carry the defaults, while the `Enum`, `Schema`
// and `Tagged` specializations after them tell the codec the accepted names, the field order and
// what may be absent. The tests reach these tables through `read_json`, `from_value`, `read_toml`
// and the writers, so a reordered field or a respelled name changes expected texts further down.
// No state is shared between tests.
enum class Selection { RoundRobin, LeastUsed };
enum class Protocol { OpenAi, Anthropic };

struct Quota {
    std::optional<std::uint64_t> request_limit;
    std::optional<std::uint64_t> token_limit;
};

struct Entry {
    std::string id;
    // The one member of this record whose schema entry has no presence modifier, so input without
    // it fails even when everything else is valid.
    std::string key;
    bool enabled = true;
    // An absent or null quota is nullopt, while `{}` gives an engaged `Quota` with both limits
    // empty; the two are written differently in JSON.
    std::optional<Quota> quota;
    // The width sets the accepted range: 65535 is the largest value that fits, so 65536 and -1 are
    // reported as not being a u16.
    std::uint16_t port = 8080;
};

struct Pool {
    std::string name;
    Selection selection = Selection::RoundRobin;
    Protocol protocol = Protocol::OpenAi;
    std::vector<Entry> entries;
    std::optional<std::string> note;
    std::optional<std::string> alias;
};

struct Header {
    std::string key;
    std::string value;
};
struct MaxTokens {
    // Holds up to 4294967295; the tagged enum test feeds it one more to get the u32 range error.
    std::uint32_t value = 0;
};
// Has no members, so the tag alone is the complete encoding of this alternative.
struct Reset {};
using Action = std::variant<MaxTokens, Header, Reset>;

struct Rule {
    std::string name;
    std::vector<Action> actions;
    double weight = 1.0;
    std::optional<rec::UtcTime> at;
};

}  // namespace sample

template <>
struct rec::Enum<sample::Selection> {
    static constexpr std::string_view name = "Selection";
    // With no aliases here, `round_robin` is refused: matching is exact, and the error names the
    // accepted texts in the order of this array.
    static constexpr auto spellings = std::array{spelling(sample::Selection::RoundRobin, "roundRobin"),
                                                 spelling(sample::Selection::LeastUsed, "leastUsed")};
};
template <>
struct rec::Enum<sample::Protocol> {
    static constexpr std::string_view name = "Protocol";
    // Four texts read as `OpenAi`, but only the `spelling` entry, `openai`, is written back.
    // Aliases are listed in the unknown-variant message too, in this order, so moving an entry
    // changes that message.
    static constexpr auto spellings =
        std::array{alias(sample::Protocol::OpenAi, "OpenAI"), alias(sample::Protocol::OpenAi, "OpenAi"),
                   alias(sample::Protocol::OpenAi, "open_ai"), spelling(sample::Protocol::OpenAi, "openai"),
                   spelling(sample::Protocol::Anthropic, "anthropic")};
};
template <>
struct rec::Schema<sample::Quota> {
    static constexpr std::string_view name = "Quota";
    // `optional()` without `skip_none()` writes an empty limit as null in JSON, so `{}` comes back
    // out with both names present.
    static constexpr auto fields = std::tuple{field("requestLimit", &sample::Quota::request_limit).optional(),
                                              field("tokenLimit", &sample::Quota::token_limit).optional()};
};
template <>
struct rec::Schema<sample::Entry> {
    static constexpr std::string_view name = "Entry";
    // The order here is both the JSON write order and the index of each value in the array form:
    // `["i","k",true,null]` fills id, key, enabled and quota. A duplicate is tracked per field and
    // not per spelling, so `key` followed by `apiKey` is reported as a duplicate of `key`.
    static constexpr auto fields = std::tuple{
        field("id", &sample::Entry::id).defaulted(), field("key", &sample::Entry::key).alias("apiKey"),
        field("enabled", &sample::Entry::enabled).defaulted(), field("quota", &sample::Entry::quota).optional(),
        field("port", &sample::Entry::port).defaulted()};
};
template <>
struct rec::Schema<sample::Pool> {
    static constexpr std::string_view name = "Pool";
    // The last two fields differ on purpose. An empty `note` is written as null and needs its
    // place in the array form; an empty `alias` is left out of the output and may be missing at
    // the end of an array.
    static constexpr auto fields = std::tuple{
        field("name", &sample::Pool::name),
        field("selection", &sample::Pool::selection).defaulted(),
        field("protocol", &sample::Pool::protocol).defaulted(),
        field("entries", &sample::Pool::entries).defaulted(),
        field("note", &sample::Pool::note).optional(),
        field("alias", &sample::Pool::alias).optional_tail().skip_none()};
};
template <>
struct rec::Schema<sample::Header> {
    static constexpr std::string_view name = "Action::Header";
    // Changes how the type is named in errors: `struct variant Action::Header` where a plain
    // record would say `struct Pool`.
    static constexpr bool variant = true;
    // These fields exclude the tag. In the array form the tag comes first, so `["setHeader","k"]`
    // counts as length 1 out of 2.
    static constexpr auto fields =
        std::tuple{field("key", &sample::Header::key), field("value", &sample::Header::value)};
};
template <>
struct rec::Schema<sample::MaxTokens> {
    static constexpr std::string_view name = "Action::MaxTokens";
    static constexpr bool variant = true;
    static constexpr auto fields = std::tuple{field("value", &sample::MaxTokens::value)};
};
template <>
struct rec::Schema<sample::Reset> {
    static constexpr std::string_view name = "Action::Reset";
    static constexpr bool variant = true;
    // An empty tuple lets `["reset"]` and `{"type":"reset"}` both decode with nothing after the
    // tag.
    static constexpr std::tuple<> fields{};
};
template <>
struct rec::Tagged<sample::Action> {
    static constexpr std::string_view name = "Action";
    static constexpr std::string_view tag = "type";
    // Matched by position with the alternatives of `Action`: index 1 is `setHeader` and `Header`.
    // Reordering one list without the other would decode a tag into the wrong struct.
    static constexpr auto variants = std::array<std::string_view, 3>{"maxTokens", "setHeader", "reset"};
};
template <>
struct rec::Schema<sample::Rule> {
    static constexpr std::string_view name = "Rule";
    // `weight` and `at` show the two kinds of absence: a missing weight keeps the 1.0 from the
    // struct, a missing time stays empty and is written as null.
    static constexpr auto fields =
        std::tuple{field("name", &sample::Rule::name), field("actions", &sample::Rule::actions).defaulted(),
                   field("weight", &sample::Rule::weight).defaulted(), field("at", &sample::Rule::at).optional_tail()};
};

namespace {

// One failing input with its complete expected message. Both pointers refer to string literals, so
// rows can be copied freely.
struct Bad {
    const char* input;
    const char* error;
};

TEST(Record, ObjectFormDefaultsAndWriteOrder) {
    // Members may come in any order, and an unknown one is skipped together with its nested value.
    // The output below follows the schema order instead, with the defaults filled in and `alias`
    // dropped.
    auto p = rec::read_json<sample::Pool>(R"({"unknown":[1,{"x":2}],"note":null,"name":"p"})");
    ASSERT_TRUE(p.has_value()) << p.error().message;
    EXPECT_EQ(p->name, "p");
    EXPECT_EQ(p->selection, sample::Selection::RoundRobin);
    EXPECT_TRUE(p->entries.empty());
    EXPECT_EQ(rec::write_json(*p),
              R"({"name":"p","selection":"roundRobin","protocol":"openai","entries":[],"note":null})");

    // Reads through the alias `apiKey`, yet the record is written with the primary name `key`.
    auto e = rec::read_json<sample::Entry>(R"({"apiKey":"k1","quota":{}})");
    ASSERT_TRUE(e.has_value());
    EXPECT_EQ(e->key, "k1");
    EXPECT_TRUE(e->enabled);
    EXPECT_EQ(e->port, 8080);
    EXPECT_EQ(rec::write_json(*e),
              R"({"id":"","key":"k1","enabled":true,"quota":{"requestLimit":null,"tokenLimit":null},"port":8080})");
}

TEST(Record, JsonTextErrors) {
    // Columns count from 1 and depend on the kind of failure. A bad scalar points at its last
    // character: in `{"key":"a","port":65536}` the digits fill columns 19 to 23, hence 23. A
    // missing field or a wrong array length points at the closing bracket, and a duplicate at the
    // colon after the repeated name. Changing the spacing of an input therefore shifts its
    // expected column.
    const Bad cases[] = {
        {R"({"key":"a","enabled":true,"enabled":true})", "duplicate field `enabled` at line 1 column 36"},
        {R"({"key":"a","apiKey":"b"})", "duplicate field `key` at line 1 column 20"},
        {R"({"id":"x"})", "missing field `key` at line 1 column 10"},
        {R"({"key":"a","enabled":null})", "invalid type: null, expected a boolean at line 1 column 25"},
        {R"({"key":5})", "invalid type: integer `5`, expected a string at line 1 column 8"},
        {R"({"key":"a","port":65536})", "invalid value: integer `65536`, expected u16 at line 1 column 23"},
        {R"({"key":"a","port":-1})", "invalid value: integer `-1`, expected u16 at line 1 column 20"},
        {R"({"key":"a","port":1.5})", "invalid type: floating point `1.5`, expected u16 at line 1 column 21"},
        {R"({"key":"a","port":1e2})", "invalid type: floating point `100.0`, expected u16 at line 1 column 21"},
        {R"("entry")", "invalid type: string \"entry\", expected struct Entry at line 1 column 7"},
        {R"(["a"])", "invalid length 1, expected struct Entry with 5 elements at line 1 column 5"},
        {R"(["a","k",true,null,1,2])", "invalid length 6, expected fewer elements in array at line 1 column 23"},
        {R"({"key":"a"} {})", "trailing characters at line 1 column 13"},
        {"{\"key\":\"a\",\n \"quota\":{\"tokenLimit\":\"x\"}}",
         "invalid type: string \"x\", expected u64 at line 2 column 26"},
    };
    for (const auto& c : cases) {
        auto r = rec::read_json<sample::Entry>(c.input);
        ASSERT_FALSE(r.has_value()) << c.input;
        EXPECT_EQ(r.error().message, c.error) << c.input;
    }
}

TEST(Record, ValueReadsHaveNoPosition) {
    // Parsing keeps both `enabled` members, so it is the decoding step that finds the duplicate. A
    // parsed value read without its text has no line or column to report.
    auto v = vorn::core::json::parse(R"({"key":"a","enabled":true,"enabled":true})").value();
    auto r = rec::from_value<sample::Entry>(v);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, "duplicate field `enabled`");
}

TEST(Record, PositionalForm) {
    // `quota` is optional but not tail: its element must be there, `port` may be left off.
    EXPECT_EQ(rec::read_json<sample::Entry>(R"(["i","k"])").error().message,
              "invalid length 2, expected struct Entry with 5 elements at line 1 column 9");
    auto e = rec::read_json<sample::Entry>(R"(["i","k",true,null])");
    ASSERT_TRUE(e.has_value()) << e.error().message;
    EXPECT_EQ(e->id, "i");
    EXPECT_TRUE(e->enabled);

    // `note` is optional (must be present), `alias` optional-tail (may be left off).
    EXPECT_FALSE(rec::read_json<sample::Pool>(R"(["p","roundRobin","openai",[]])").has_value());
    auto p = rec::read_json<sample::Pool>(R"(["p","leastUsed","anthropic",[],null])");
    ASSERT_TRUE(p.has_value()) << p.error().message;
    EXPECT_EQ(p->selection, sample::Selection::LeastUsed);
    EXPECT_FALSE(p->alias.has_value());
    // The expected count is 6 although `alias` may be omitted and five elements would be enough.
    EXPECT_EQ(rec::read_json<sample::Pool>(R"([])").error().message,
              "invalid length 0, expected struct Pool with 6 elements at line 1 column 2");
}

TEST(Record, UnitEnumForms) {
    struct Case {
        const char* input;
        bool ok;
        const char* error;
    };
    // A unit variant is either its text or a one-member object whose value is null; `1` and `true`
    // are refused as not being a unit. The protocol row shows that letter case counts even with
    // several aliases.
    const Case cases[] = {
        {R"({"name":"p","selection":"leastUsed"})", true, ""},
        {R"({"name":"p","selection":{"leastUsed":null}})", true, ""},
        {R"({"name":"p","selection":{"leastUsed":1}})", false,
         "invalid type: integer `1`, expected unit at line 1 column 38"},
        {R"({"name":"p","selection":{"leastUsed":true}})", false,
         "invalid type: boolean `true`, expected unit at line 1 column 41"},
        {R"({"name":"p","selection":"round_robin"})", false,
         "unknown variant `round_robin`, expected `roundRobin` or `leastUsed` at line 1 column 37"},
        {R"({"name":"p","selection":3})", false, "expected value at line 1 column 25"},
        {R"({"name":"p","protocol":"OPENAI"})", false,
         "unknown variant `OPENAI`, expected one of `OpenAI`, `OpenAi`, `open_ai`, `openai`, `anthropic` at line 1 "
         "column 31"},
    };
    for (const auto& c : cases) {
        auto r = rec::read_json<sample::Pool>(c.input);
        EXPECT_EQ(r.has_value(), c.ok) << c.input;
        // The error may be read only when the result holds no value, so rows that succeed leave
        // their error text empty.
        if (!r) {
            EXPECT_EQ(r.error().message, c.error) << c.input;
        }
    }
    // Aliases read, the written spelling is written.
    auto p = rec::read_json<sample::Pool>(R"({"name":"p","protocol":"OpenAi"})");
    ASSERT_TRUE(p.has_value());
    EXPECT_EQ(rec::enum_text(p->protocol), "openai");

    // The same wrong kind gives different messages by route: JSON text says `expected value` with
    // a position, while an already parsed value names the integer and the accepted kinds.
    auto v = vorn::core::json::parse(R"({"name":"p","selection":3})").value();
    EXPECT_EQ(rec::from_value<sample::Pool>(v).error().message,
              "invalid type: integer `3`, expected string or map");
    EXPECT_EQ(rec::enum_from_text<sample::Selection>("leastUsed").value(), sample::Selection::LeastUsed);
}

TEST(Record, TaggedEnumForms) {
    // The tag may stand anywhere in the object, here second, and the unknown `extra` is ignored.
    // Object and array forms can be mixed within one list.
    auto r = rec::read_json<sample::Rule>(
        R"({"name":"r","actions":[{"value":"v","type":"setHeader","key":"k","extra":1},["maxTokens",5],["reset"],{"type":"reset"}]})");
    ASSERT_TRUE(r.has_value()) << r.error().message;
    ASSERT_EQ(r->actions.size(), 4u);
    EXPECT_EQ(std::get<sample::Header>(r->actions[0]).key, "k");
    EXPECT_EQ(std::get<sample::MaxTokens>(r->actions[1]).value, 5u);
    // Whichever form was read, actions are written as objects with the tag first, so
    // `["maxTokens",5]` becomes `{"type":"maxTokens","value":5}`.
    EXPECT_EQ(rec::write_json(*r),
              R"({"name":"r","actions":[{"type":"setHeader","key":"k","value":"v"},{"type":"maxTokens","value":5},{"type":"reset"},{"type":"reset"}],"weight":1.0,"at":null})");

    // These rows are decoded from parsed values, so their messages end without a position. Array
    // lengths leave out the tag: `["maxTokens"]` is length 0, and the count of 1 takes the
    // singular `element`.
    const Bad bad[] = {
        {R"({"name":"r","actions":[["setHeader","k"]]})",
         "invalid length 1, expected struct variant Action::Header with 2 elements"},
        {R"({"name":"r","actions":[["maxTokens"]]})",
         "invalid length 0, expected struct variant Action::MaxTokens with 1 element"},
        {R"({"name":"r","actions":[{"key":"k"}]})", "missing field `type`"},
        {R"({"name":"r","actions":[{"type":"SetHeader"}]})",
         "unknown variant `SetHeader`, expected one of `maxTokens`, `setHeader`, `reset`"},
        {R"({"name":"r","actions":["reset"]})", "invalid type: string \"reset\", expected internally tagged enum Action"},
        {R"({"name":"r","actions":[{"type":"setHeader","key":"k","value":1}]})",
         "invalid type: integer `1`, expected a string"},
        {R"({"name":"r","actions":[{"type":"maxTokens","value":4294967296}]})",
         "invalid value: integer `4294967296`, expected u32"},
    };
    for (const auto& c : bad) {
        auto v = vorn::core::json::parse(c.input).value();
        auto e = rec::from_value<sample::Rule>(v);
        ASSERT_FALSE(e.has_value()) << c.input;
        EXPECT_EQ(e.error().message, c.error) << c.input;
    }
}

TEST(Record, NestedFailureFailsTheWhole) {
    // The first entry is valid, but no partial pool is returned. Column 45 is the brace closing
    // the second entry, where `key` is known to be missing.
    auto r = rec::read_json<sample::Pool>(R"({"name":"p","entries":[{"key":"a"},{"id":"b"}]})");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, "missing field `key` at line 1 column 45");
}

// The decoding path of a failure: member names joined by ".", array positions as "[n]".
TEST(Record, FailuresKeepTheirDecodingPath) {
    struct Row {
        const char* input;
        const char* path;
        const char* error;
    };
    // A path ends at the value that failed: a duplicate includes the repeated name, while a
    // missing field stops at the record lacking it, which is the empty path at the root. Records
    // read from arrays contribute indexes instead of names, so `[3][1].quota.requestLimit` is
    // index 3 of the pool, its entries, then the second entry.
    const Row rows[] = {
        {R"({"name":5})", "name", "invalid type: integer `5`, expected a string at line 1 column 9"},
        {R"({"name":"p","entries":[{"key":"a"},{"key":"b","port":-1}]})", "entries[1].port",
         "invalid value: integer `-1`, expected u16 at line 1 column 55"},
        {R"({"name":"p","entries":[{"key":"a"},{"id":"b"}]})", "entries[1]", "missing field `key` at line 1 column 45"},
        {R"({"name":"p","name":"q"})", "name", "duplicate field `name` at line 1 column 19"},
        {R"(["p","leastUsed","openai",[{"key":"k"},{"key":"x","quota":{"requestLimit":"1"}}],null])", "[3][1].quota.requestLimit",
         "invalid type: string \"1\", expected u64 at line 1 column 77"},
        {R"({"name":"r","actions":[{"type":"setHeader","key":"k","value":1}]})", "actions[0].value",
         "invalid type: integer `1`, expected a string at line 1 column 62"},
        {R"({})", "", "missing field `name` at line 1 column 2"},
    };
    for (const auto& row : rows) {
        auto parsed = vorn::core::json::parse(row.input);
        ASSERT_TRUE(parsed) << row.input;
        // The row has no type column, so the text decides: input containing `actions` is decoded
        // as a `Rule`, the rest as a `Pool`. A new rule row without that word would be checked
        // against the wrong schema.
        bool rule = std::string_view(row.input).find("actions") != std::string_view::npos;
        std::string path;
        std::string message;
        if (rule) {
            // The original text is passed beside the parsed value, and these messages carry a line
            // and column, unlike those from `from_value`.
            auto r = rec::from_parsed_with_path<sample::Rule>(*parsed, rec::Origin::JsonText, row.input);
            ASSERT_FALSE(r) << row.input;
            // Copied into the outer strings because `r` ends with this branch and the comparison
            // comes after it.
            path = r.error().path;
            message = r.error().error.message;
        } else {
            auto r = rec::from_parsed_with_path<sample::Pool>(*parsed, rec::Origin::JsonText, row.input);
            ASSERT_FALSE(r) << row.input;
            path = r.error().path;
            message = r.error().error.message;
        }
        EXPECT_EQ(path, row.path) << row.input;
        EXPECT_EQ(message, row.error) << row.input;
    }
}

TEST(Record, DeepInputIsRefused) {
    // The brackets are balanced, so the text is well-formed JSON and only its depth of 200 arrays
    // inside the object is at issue. The expected error is the recursion limit, not a complaint
    // that `note` should be a string.
    std::string deep = R"({"name":"p","note":)" + std::string(200, '[') + std::string(200, ']') + "}";
    auto r = rec::read_json<sample::Pool>(deep);
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error().message.find("recursion limit exceeded"), std::string::npos);
}

TEST(Record, TimesAndFloats) {
    // The offset is applied on reading, so 05:04:05.120 at +02:00 is written as 03:04:05.120Z. The
    // integer 2 is accepted for a double and written as `2.0`, which keeps it a floating point
    // number in the output.
    auto r = rec::read_json<sample::Rule>(R"({"name":"r","weight":2,"at":"2025-01-02T05:04:05.120+02:00"})");
    ASSERT_TRUE(r.has_value()) << r.error().message;
    EXPECT_EQ(rec::write_json(*r), R"({"name":"r","actions":[],"weight":2.0,"at":"2025-01-02T03:04:05.120Z"})");
    // A time without a fraction is written without one; the next lines show that fractions of six
    // and nine digits keep their full precision.
    r->at = rec::parse_utc("2025-01-02T03:04:05Z");
    r->weight = 0.25;
    EXPECT_EQ(rec::write_json(*r), R"({"name":"r","actions":[],"weight":0.25,"at":"2025-01-02T03:04:05Z"})");
    EXPECT_EQ(rec::format_utc(*rec::parse_utc("2025-01-02T03:04:05.000001Z")), "2025-01-02T03:04:05.000001Z");
    EXPECT_EQ(rec::format_utc(*rec::parse_utc("2025-01-02T03:04:05.123456789Z")), "2025-01-02T03:04:05.123456789Z");
    // Month 13 has the right shape but is out of range, while the following input lacks the `T`,
    // the seconds and the zone. Both give an empty result.
    EXPECT_FALSE(rec::parse_utc("2025-13-02T03:04:05Z").has_value());
    EXPECT_FALSE(rec::parse_utc("2025-01-02 03:04").has_value());
}

TEST(RecordToml, ReadsTablesAndReportsPositions) {
    // The inline table `{ anthropic = {} }` is the TOML form of a unit variant, with an empty
    // table where JSON has null.
    const char* text =
        "name = \"p\"\n"
        "protocol = { anthropic = {} }\n"
        "\n"
        "[[entries]]\n"
        "key = \"k\"\n"
        "port = 9000\n";
    auto p = rec::read_toml<sample::Pool>(text);
    ASSERT_TRUE(p.has_value()) << p.error().message;
    EXPECT_EQ(p->protocol, sample::Protocol::Anthropic);
    ASSERT_EQ(p->entries.size(), 1u);
    EXPECT_EQ(p->entries[0].port, 9000);

    auto bad = rec::read_toml<sample::Pool>("name = \"p\"\n[[entries]]\nkey = \"k\"\nport = \"x\"\n");
    ASSERT_FALSE(bad.has_value());
    // Unlike JSON, the column is where the value starts, 8 for the opening quote, and the carets
    // span the whole of `"x"`, quotes included. The quoted source line and the final newline are
    // part of the message.
    EXPECT_EQ(bad.error().message,
              "TOML parse error at line 4, column 8\n"
              "  |\n"
              "4 | port = \"x\"\n"
              "  |        ^^^\n"
              "invalid type: string \"x\", expected u16\n");

    auto kind = rec::read_toml<sample::Pool>("name = \"p\"\nselection = 3\n");
    ASSERT_FALSE(kind.has_value());
    EXPECT_NE(kind.error().message.find("wanted string or table"), std::string::npos);

    auto syntax = rec::read_toml<sample::Pool>("name = \n");
    ASSERT_FALSE(syntax.has_value());
    // `rfind` from position 0 matches only at the start, so this checks the prefix and leaves the
    // parser's own wording open.
    EXPECT_EQ(syntax.error().message.rfind("TOML parse error at line 1", 0), 0u) << syntax.error().message;
}

TEST(RecordToml, WritesPlainKeysBeforeTables) {
    sample::Pool p;
    p.name = "p \"q\"";
    // Aggregate initialization goes by member order: id, key, enabled, quota, port. The first
    // entry has a half-filled quota and the second none, which covers both ways of leaving values
    // out.
    p.entries.push_back(sample::Entry{"e1", "k1", false, sample::Quota{5, std::nullopt}, 1});
    p.entries.push_back(sample::Entry{"e2", "k2", true, std::nullopt, 2});
    p.note = "n";
    std::string text = rec::write_toml(p);
    // `note` moves ahead of `entries` although the schema lists it later, since a plain key after
    // `[[entries]]` would belong to that entry. For the same reason `port` precedes
    // `[entries.quota]`. Empty optionals are left out entirely: no `tokenLimit`, no `alias` and no
    // quota table for the second entry.
    EXPECT_EQ(text,
              "name = \"p \\\"q\\\"\"\n"
              "selection = \"roundRobin\"\n"
              "protocol = \"openai\"\n"
              "note = \"n\"\n"
              "\n"
              "[[entries]]\n"
              "id = \"e1\"\n"
              "key = \"k1\"\n"
              "enabled = false\n"
              "port = 1\n"
              "\n"
              "[entries.quota]\n"
              "requestLimit = 5\n"
              "\n"
              "[[entries]]\n"
              "id = \"e2\"\n"
              "key = \"k2\"\n"
              "enabled = true\n"
              "port = 2\n");
    auto back = rec::read_toml<sample::Pool>(text);
    ASSERT_TRUE(back.has_value()) << back.error().message;
    // The structs define no equality, so the round trip is checked by writing again and comparing
    // the texts.
    EXPECT_EQ(rec::write_toml(*back), text);
}

}  // namespace
