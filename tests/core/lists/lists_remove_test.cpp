/*
 * Runs the list helpers on small fixed inputs and compares whole results, so both what is dropped
 * and the order of what stays are pinned. The helpers change the caller's container in place,
 * which is why inputs that are needed again are copied first. The address test reorders a list,
 * then tries parsing and the private check on one table.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "core/lists/addresses.hpp"
#include "core/lists/remove.hpp"

namespace lists = vorn::core::lists;
using Texts = std::vector<std::string>;

TEST(ListRemove, ByIdExactAndIgnoringCase) {
    struct Case {
        const char* what;
        Texts in;
        std::string id;
        bool ignore_case;
        Texts want;
        std::size_t removed;
    };
    // Folding covers ASCII only: "Codex" takes out both "codex" and "CODEX", while "Ä" survives a
    // search for "ä".
    const Case cases[] = {
        {"ignoring case", {"codex", "claude", "CODEX"}, "Codex", true, {"claude"}, 2},
        {"exact", {"A", "a", "b"}, "a", false, {"A", "b"}, 1},
        {"absent, exact", {"A", "b"}, "c", false, {"A", "b"}, 0},
        {"absent, ignoring case", {"A", "b"}, "c", true, {"A", "b"}, 0},
        {"only ASCII folds", {"Ä", "ä"}, "ä", true, {"Ä"}, 1},
    };
    for (const auto& c : cases) {
        Texts v = c.in;
        std::size_t n = c.ignore_case ? lists::remove_ignoring_case(v, c.id) : lists::remove_exact(v, c.id);
        EXPECT_EQ(v, c.want) << c.what;
        EXPECT_EQ(n, c.removed) << c.what;
    }

    struct Rec {
        std::string id;
        int n;
    };
    std::vector<Rec> recs{{"A", 1}, {"a", 2}, {"b", 3}};
    // The third argument picks the text to compare, and the match stays exact, so the record with
    // "A" is kept.
    EXPECT_EQ(lists::remove_exact(recs, "a", [](const Rec& r) -> const std::string& { return r.id; }), 1u);
    ASSERT_EQ(recs.size(), 2u);
    EXPECT_EQ(recs[0].n, 1);
    EXPECT_EQ(recs[1].n, 3);
}

TEST(ListRemove, Filters) {
    Texts words{"Claude", "claude", "Codex", "claude"};
    Texts neighbours = words;
    // Only runs collapse, each to its first spelling: the last "claude" stays because "Codex"
    // stands before it.
    lists::dedupe_neighbours_ignoring_case(neighbours);
    EXPECT_EQ(neighbours, (Texts{"Claude", "Codex", "claude"}));
    Texts anywhere = words;
    lists::dedupe_ignoring_case(anywhere);
    EXPECT_EQ(anywhere, (Texts{"Claude", "Codex"}));

    std::vector<std::pair<std::string, std::string>> pairs{{"", "x"}, {"a", ""}, {"", ""}, {" ", "y"}};
    lists::remove_blank_first_pairs(pairs);
    EXPECT_EQ(pairs, (std::vector<std::pair<std::string, std::string>>{{"a", ""}, {" ", "y"}}));

    std::map<std::string, std::string> map{{"CLAUDE", "1"}, {"claude", "2"}, {"codex", "3"}, {"claude ", "4"}};
    lists::remove_claude_keys(map);
    EXPECT_EQ(map, (std::map<std::string, std::string>{{"claude ", "4"}, {"codex", "3"}}));
}

TEST(ListRemove, PrivateAddressesFirst) {
    Texts addresses{"8.8.8.8", "192.168.1.2", "10.0.0.1", "172.32.0.1"};
    lists::private_first(addresses);
    EXPECT_EQ(addresses, (Texts{"192.168.1.2", "10.0.0.1", "8.8.8.8", "172.32.0.1"}));

    struct Case {
        const char* text;
        bool parses;
        bool is_private;
    };
    // 172.16 to 172.31 is private, so 172.15 and 172.32 parse but give false. Text that does not
    // parse is never private.
    const Case cases[] = {
        {"10.0.0.1", true, true},       {"172.16.0.1", true, true},   {"172.31.255.255", true, true},
        {"172.15.0.1", true, false},    {"172.32.0.1", true, false},  {"192.168.0.1", true, true},
        {"192.169.0.1", true, false},   {"0.0.0.0", true, false},     {"010.0.0.1", false, false},
        {"10.0.0.256", false, false},   {"10.0.0", false, false},     {"10.0.0.1.", false, false},
        {" 10.0.0.1", false, false},    {"10.0.0.1 ", false, false},  {"1000.0.0.1", false, false},
        {"fe80::1", false, false},      {"10..0.1", false, false},    {"", false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(lists::parse_dotted_ipv4(c.text).has_value(), c.parses) << c.text;
        EXPECT_EQ(lists::is_private_ipv4_text(c.text), c.is_private) << c.text;
    }
}
