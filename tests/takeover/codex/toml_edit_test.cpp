// The TOML editor: statements found only outside strings and comments, edits that change only
// the bytes they concern.

#include <gtest/gtest.h>

#include "takeover/codex/toml_edit.hpp"

namespace codex = vorn::takeover::codex;
using codex::KeyPath;

namespace {

std::vector<KeyPath> paths(std::string_view text) {
    std::vector<KeyPath> out;
    for (const auto& st : codex::scan_toml(text)) out.push_back(st.path);
    return out;
}

}  // namespace

TEST(TomlEdit, StatementsOutsideStringsAndComments) {
    const std::string text =
        "a = \"\"\"\n[x]\nb = 1\n\"\"\"\n"      // a basic multi-line string holding a header
        "c = '''\n[[y]]\n'''\n"                 // a literal one
        "# [z]\n"                               // a comment
        "d = [\n  1, # [w]\n  \"]\",\n]\n"      // an array over lines
        "\"e.f\".'g' = { h = \"}\", i = [2] }\n"  // quoted keys, an inline table
        "when = 1979-05-27 07:32:00Z\n"
        "[ t . \"u v\" ]\n"
        "k = \"\\u00e9\\\"\"\n"
        "[[arr]]\nn = 1\n";
    ASSERT_TRUE(codex::TomlDocument::parse(text));
    EXPECT_EQ(paths(text), (std::vector<KeyPath>{{"a"},
                                                 {"c"},
                                                 {"d"},
                                                 {"e.f", "g"},
                                                 {"when"},
                                                 {"t", "u v"},
                                                 {"t", "u v", "k"},
                                                 {"arr"},
                                                 {"arr", "n"}}));
    auto sts = codex::scan_toml(text);
    EXPECT_EQ(text.substr(sts[4].value_begin, sts[4].value_end - sts[4].value_begin), "1979-05-27 07:32:00Z");
    EXPECT_EQ(text.substr(sts[3].value_begin, sts[3].value_end - sts[3].value_begin), "{ h = \"}\", i = [2] }");
}

TEST(TomlEdit, EditsKeepEveryOtherByte) {
    struct Case {
        const char* what;
        std::string before;
        std::string after;
        void (*edit)(codex::TomlDocument&);
    };
    const Case cases[] = {
        {"value replaced in place", "a   =  1   # keep\n[s]\na = 2\n", "a   =  \"x\"   # keep\n[s]\na = 2\n",
         [](codex::TomlDocument& d) { ASSERT_TRUE(d.set_root("a", "\"x\"")); }},
        {"new key after the last root statement", "# top\nx = 1\n\n# about s\n[s]\ny = 2", "# top\nx = 1\nz = true\n\n# about s\n[s]\ny = 2",
         [](codex::TomlDocument& d) { ASSERT_TRUE(d.set_root("z", "true")); }},
        {"first in the file without root statements", "\xEF\xBB\xBF[s]\r\ny = 2\r\n", "\xEF\xBB\xBFz = 1\r\n[s]\r\ny = 2\r\n",
         [](codex::TomlDocument& d) { ASSERT_TRUE(d.set_root("z", "1")); }},
        {"last line removed, no final newline kept", "a = 1\nb = 2", "a = 1",
         [](codex::TomlDocument& d) { ASSERT_TRUE(d.remove({"b"})); }},
        {"tree with sub-sections and dotted keys", "x.t.a = 1\nq = 0\n\n[t]\nb = 2\n\n[t.u]\nc = 3\n\n[v]\nd = 4\n",
         "q = 0\n\n[v]\nd = 4\n", [](codex::TomlDocument& d) { ASSERT_TRUE(d.remove({"t"})); ASSERT_TRUE(d.remove({"x", "t"})); }},
        {"entry of an inline table", "p = { a = 1, t = { b = 2 }, c = 3 } # c\n", "p = { a = 1, c = 3 } # c\n",
         [](codex::TomlDocument& d) { ASSERT_TRUE(d.remove({"p", "t"})); }},
        {"table into an inline parent", "p = { a = 1 }\n", "p = { a = 1, t = { b = 2, c = { d = 3 } } }\n",
         [](codex::TomlDocument& d) { ASSERT_TRUE(d.set_table({"p", "t"}, {{{"b"}, "2"}, {{"c", "d"}, "3"}})); }},
        {"table after the last section of its parent", "[p.a]\nx = 1\n\n# next\n[q]\ny = 2\n",
         "[p.a]\nx = 1\n\n[p.t]\nb = 2\n\n# next\n[q]\ny = 2\n",
         [](codex::TomlDocument& d) { ASSERT_TRUE(d.set_table({"p", "t"}, {{{"b"}, "2"}})); }},
        {"table beside root dotted keys", "p.a.x = 1\n[q]\n", "p.a.x = 1\np.t.b = 2\n[q]\n",
         [](codex::TomlDocument& d) { ASSERT_TRUE(d.set_table({"p", "t"}, {{{"b"}, "2"}})); }},
        {"a parent that is not a table", "p = 5\nr = 1\n", "r = 1\n\n[p.t]\nb = 2\n",
         [](codex::TomlDocument& d) { ASSERT_TRUE(d.set_table({"p", "t"}, {{{"b"}, "2"}})); }},
    };
    for (const auto& c : cases) {
        auto doc = codex::TomlDocument::parse(c.before);
        ASSERT_TRUE(doc) << c.what;
        c.edit(*doc);
        EXPECT_EQ(doc->text(), c.after) << c.what;
    }
}

TEST(TomlEdit, EntriesBelowAndTheCheck) {
    auto doc = codex::TomlDocument::parse("[p]\nt.a = 1\nt = 0\n");
    EXPECT_FALSE(doc);
    doc = codex::TomlDocument::parse("p.t.a = 1\np.t.b = \"x\"\nq = { t = { c = { d = [1,\n 2] } } }\n");
    ASSERT_TRUE(doc);
    auto entries = doc->entries_below({"p", "t"});
    auto inline_entries = doc->entries_below({"q", "t"});
    ASSERT_EQ(inline_entries.size(), 1u);
    EXPECT_EQ(inline_entries[0].key, (KeyPath{"c", "d"}));
    entries.push_back(inline_entries[0]);
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[0].key, (KeyPath{"a"}));
    EXPECT_EQ(entries[1].value, "\"x\"");
    EXPECT_EQ(entries[2].key, (KeyPath{"c", "d"}));
    EXPECT_EQ(entries[2].value, "[1,\n 2]");

    // A value that does not read fails the edit and leaves the text as it was.
    auto bad = codex::TomlDocument::parse("a = 1\n");
    auto failed = bad->set_root("b", "[unclosed");
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message, "Codex config 序列化失败");
    EXPECT_EQ(bad->text(), "a = 1\n");
    ASSERT_TRUE(bad->set_root("c", "1"));
    EXPECT_EQ(bad->text(), "a = 1\nc = 1\n");
    EXPECT_FALSE(codex::TomlDocument::parse("a = \n"));
    EXPECT_EQ(codex::toml_key("a-b_9"), "a-b_9");
    EXPECT_EQ(codex::toml_key("a.b"), "\"a.b\"");
    EXPECT_EQ(codex::toml_string("q\"\\\n\x01"), "\"q\\\"\\\\\\n\\u0001\"");
}
