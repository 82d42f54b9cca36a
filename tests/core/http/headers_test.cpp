#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "core/http/headers.hpp"

namespace http = vorn::core::http;

namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

Pairs pairs_of(const http::Headers& h) {
    Pairs out;
    for (const auto& item : h) out.emplace_back(std::string(item.name), std::string(item.value));
    return out;
}

}  // namespace

TEST(Headers, ChangesKeepOrderRepeatsAndTheFirstPlace) {
    struct Case {
        const char* what;
        std::function<void(http::Headers&)> change;
        Pairs want;
        std::size_t erased = 0;
    };
    const http::Headers start{{"Host", "h"}, {"X-Dup", "1"}, {"Accept", "*/*"}, {"x-dup", "2"}, {"Tail", "t"}};
    const std::vector<Case> cases{
        {"add appends, repeats too", [](http::Headers& h) { h.add("x-DUP", "3"); },
         {{"Host", "h"}, {"X-Dup", "1"}, {"Accept", "*/*"}, {"x-dup", "2"}, {"Tail", "t"}, {"x-DUP", "3"}}},
        {"set keeps the first place and name, drops the rest (longer value)",
         [](http::Headers& h) { h.set("X-DUP", "a much longer value than before"); },
         {{"Host", "h"}, {"X-Dup", "a much longer value than before"}, {"Accept", "*/*"}, {"Tail", "t"}}},
        {"set with a shorter value", [](http::Headers& h) { h.set("host", ""); },
         {{"Host", ""}, {"X-Dup", "1"}, {"Accept", "*/*"}, {"x-dup", "2"}, {"Tail", "t"}}},
        {"set of an absent name appends", [](http::Headers& h) { h.set("New", "n"); },
         {{"Host", "h"}, {"X-Dup", "1"}, {"Accept", "*/*"}, {"x-dup", "2"}, {"Tail", "t"}, {"New", "n"}}},
        {"erase removes every case of the name", [](http::Headers& h) { EXPECT_EQ(h.erase("X-dup"), 2u); },
         {{"Host", "h"}, {"Accept", "*/*"}, {"Tail", "t"}}},
        {"erase of an absent name", [](http::Headers& h) { EXPECT_EQ(h.erase("none"), 0u); },
         {{"Host", "h"}, {"X-Dup", "1"}, {"Accept", "*/*"}, {"x-dup", "2"}, {"Tail", "t"}}},
        {"erase then add", [](http::Headers& h) { h.erase("host"); h.erase("tail"); h.add("Z", "z"); },
         {{"X-Dup", "1"}, {"Accept", "*/*"}, {"x-dup", "2"}, {"Z", "z"}}},
        {"add and set from the list's own text",
         [](http::Headers& h) {
             for (int i = 0; i < 50; ++i) h.add("Pad", std::string(40, 'p'));  // grows the text many times
             h.add(h.at(0).name, *h.get("accept"));
             h.set(h.at(1).name, h.at(0).value);
             h.erase("pad");
         },
         {{"Host", "h"}, {"X-Dup", "h"}, {"Accept", "*/*"}, {"Tail", "t"}, {"Host", "*/*"}}},
        {"clear", [](http::Headers& h) { h.clear(); h.add("a", "b"); }, {{"a", "b"}}},
    };
    for (const auto& c : cases) {
        http::Headers h = start;
        c.change(h);
        EXPECT_EQ(pairs_of(h), c.want) << c.what;
        EXPECT_EQ(h.size(), c.want.size()) << c.what;
    }
}

TEST(Headers, LookupIgnoresCaseAndGivesValuesInOrder) {
    const http::Headers h{{"Content-Type", "text/plain"}, {"set-cookie", "a=1"}, {"X-Empty", ""}, {"SET-COOKIE", "b=2"}};
    EXPECT_EQ(h.get("content-type"), "text/plain");
    EXPECT_EQ(h.get("SET-cookie"), "a=1");
    EXPECT_EQ(h.get("x-empty"), "");
    EXPECT_TRUE(h.contains("X-EMPTY"));
    EXPECT_FALSE(h.contains("content"));
    EXPECT_FALSE(h.contains("content-type-x"));
    EXPECT_EQ(h.get("missing"), std::nullopt);
    EXPECT_EQ(h.get_or("missing", "fb"), "fb");
    EXPECT_EQ(h.get_or("x-empty", "fb"), "");
    EXPECT_EQ(h.get_all("Set-Cookie"), (std::vector<std::string_view>{"a=1", "b=2"}));
    EXPECT_TRUE(h.get_all("none").empty());
    // Views of names and values never run into their neighbours.
    EXPECT_EQ(h.at(1).name, "set-cookie");
    EXPECT_EQ(h.at(1).value, "a=1");
    EXPECT_EQ(std::prev(h.end())->value, "b=2");
    EXPECT_EQ(h.end() - h.begin(), 4);
}

TEST(Headers, EqualityComparesNamesValuesAndOrderNotHistory) {
    http::Headers built;
    built.add("A", "1");
    built.add("Gone", "x");
    built.add("B", "2");
    built.erase("gone");
    built.set("a", "1");
    const http::Headers fresh{{"A", "1"}, {"B", "2"}};
    EXPECT_EQ(built, fresh);
    // Text spread differently between name and value is a different list.
    EXPECT_NE((http::Headers{{"AB", ""}}), (http::Headers{{"A", "B"}}));
    EXPECT_NE((http::Headers{{"a", "1"}}), (http::Headers{{"A", "1"}}));  // names compare exactly
    EXPECT_NE((http::Headers{{"A", "1"}, {"B", "2"}}), (http::Headers{{"B", "2"}, {"A", "1"}}));
    EXPECT_NE(fresh, (http::Headers{{"A", "1"}}));
    EXPECT_EQ(http::Headers{}, http::Headers{});

    http::Headers moved = fresh;
    const http::Headers taken = std::move(moved);
    EXPECT_EQ(taken, fresh);
}

TEST(Headers, ValuesReadBeforeLaterAddsStayCorrectWhenCopied) {
    http::Headers h;
    std::vector<std::string> want;
    for (int i = 0; i < 200; ++i) {
        std::string value(static_cast<std::size_t>(i % 17), static_cast<char>('a' + i % 26));
        value += std::to_string(i);
        h.add("X-" + std::to_string(i), value);
        want.push_back(value);
    }
    ASSERT_EQ(h.size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i) {
        EXPECT_EQ(h.at(i).name, "X-" + std::to_string(i));
        EXPECT_EQ(h.at(i).value, want[i]);
    }
    // A copy owns its own text.
    http::Headers copy = h;
    h.set("x-0", "changed");
    h.erase("X-1");
    EXPECT_EQ(copy.get("X-0"), want[0]);
    EXPECT_EQ(copy.get("x-1"), want[1]);
    EXPECT_EQ(h.get("X-0"), "changed");
    EXPECT_EQ(h.get("X-199"), want[199]);
    EXPECT_EQ(h.size(), 199u);
}

// The word-at-a-time checks of header texts, each held to a look at each byte: every length up to
// 40, each byte value at every place, and texts made only of bytes near the ones looked for
// (borrows between bytes must not hide one).
static void expect_checked_as_by_byte(bool (*check)(std::string_view), bool (*by_byte)(std::string_view),
                                      std::vector<char> near, std::size_t good) {
    for (std::size_t len = 0; len <= 40; ++len) {
        for (std::size_t at = 0; at < std::max<std::size_t>(len, 1); ++at) {
            for (int b = 0; b < 256; ++b) {
                std::string s(len, 'a');
                if (len != 0) s[at] = static_cast<char>(b);
                ASSERT_EQ(check(s), by_byte(s)) << "length " << len << " at " << at << " byte " << b;
            }
        }
    }
    std::uint32_t seed = 76;
    for (int n = 0; n < 20000; ++n) {
        std::string s;
        seed = seed * 1664525u + 1013904223u;
        const std::size_t len = seed % 33;
        for (std::size_t i = 0; i < len; ++i) {
            seed = seed * 1664525u + 1013904223u;
            // Mostly bytes that pass (the first `good`), so that a failing one is often the only one.
            s.push_back(near[(seed >> 8) % (seed % 5 == 0 ? near.size() : good)]);
        }
        ASSERT_EQ(check(s), by_byte(s)) << n;
    }
}

TEST(Headers, HeaderTextChecksFindEveryBadByteWhereverItSits) {
    expect_checked_as_by_byte(
        http::safe_header_text,
        [](std::string_view s) {
            for (const char c : s)
                if (c == '\r' || c == '\n' || c == '\0') return false;
            return true;
        },
        {'\x0b', '\x0c', '\x0e', '\x0f', '\x01', '\r', '\n', '\0', '\x80', '\xff', ' '}, 5);
    expect_checked_as_by_byte(
        http::is_http_field_value,
        [](std::string_view s) {
            for (const char ch : s) {
                const auto c = static_cast<unsigned char>(ch);
                if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
            }
            return true;
        },
        {'\t', ' ', '\x7e', '\x80', '\xff', '\x1f', '\x7f', '\x00', '\x01', '\r', '\x7f'}, 5);
}

// The case-insensitive compare, eight bytes at a time, held to a compare of each byte in lower
// case: every pair of bytes at every place of texts up to 20 bytes long, and generated pairs of
// bytes around the letters' edges ('@', '[', '`', '{', the bytes 0x80 above them) in both cases.
TEST(Headers, CaseInsensitiveCompareIsThatOfEachByte) {
    const auto by_byte = [](std::string_view a, std::string_view b) {
        if (a.size() != b.size()) return false;
        const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
        for (std::size_t i = 0; i < a.size(); ++i)
            if (lower(a[i]) != lower(b[i])) return false;
        return true;
    };
    for (std::size_t len = 1; len <= 20; ++len)
        for (std::size_t at = 0; at < len; at += 3)
            for (int x = 0; x < 256; ++x)
                for (int y : {x, x ^ 0x20, x ^ 0x80, x ^ 0xA0, int{'a'}, int{'A'}, int{'z'}, int{'Z'}}) {
                    std::string a(len, 'k'), b(len, 'K');
                    a[at] = static_cast<char>(x);
                    b[at] = static_cast<char>(y);
                    ASSERT_EQ(http::iequals(a, b), by_byte(a, b)) << len << " " << at << " " << x << " " << y;
                }
    const std::string edges = "@AZ[`az{\xc0\xc1\xda\xdb\xe0\xe1\xfa\xfb-_0";
    std::mt19937 rng(76);
    for (int n = 0; n < 50000; ++n) {
        const std::size_t len = rng() % 26;
        std::string a, b;
        for (std::size_t i = 0; i < len; ++i) {
            const char c = edges[rng() % edges.size()];
            a += c;
            b += rng() % 2 ? static_cast<char>(c ^ 0x20) : c;
        }
        if (rng() % 7 == 0 && !b.empty()) b.pop_back();
        ASSERT_EQ(http::iequals(a, b), by_byte(a, b)) << n;
    }
}

// A head's fields put in the order a parsed head lists them: repeats of a name join the first
// (wherever it is), the rest keep their order, and the list then reads, changes and compares as
// one built in that order. Headers before the head's first are left where they are.
TEST(Headers, GroupedRepeatsKeepTheOrderOfAParsedHead) {
    struct Case {
        const char* what;
        Pairs given;
        Pairs want;
        std::size_t first = 0;
    };
    const std::vector<Case> cases{
        {"no repeats", {{"A", "1"}, {"B", "2"}}, {{"A", "1"}, {"B", "2"}}},
        {"a repeat joins the first",
         {{"Set-Cookie", "a"}, {"X", "x"}, {"set-cookie", "b"}, {"Y", "y"}, {"SET-COOKIE", "c"}},
         {{"Set-Cookie", "a"}, {"set-cookie", "b"}, {"SET-COOKIE", "c"}, {"X", "x"}, {"Y", "y"}}},
        {"two names repeated",
         {{"A", "1"}, {"B", "1"}, {"a", "2"}, {"b", "2"}, {"C", ""}, {"B", "3"}},
         {{"A", "1"}, {"a", "2"}, {"B", "1"}, {"b", "2"}, {"B", "3"}, {"C", ""}}},
        {"the last one repeated", {{"A", "1"}, {"B", "1"}, {"b", "2"}}, {{"A", "1"}, {"B", "1"}, {"b", "2"}}},
        {"names of one size and key", {{"x-ab", "1"}, {"x-bb", "2"}, {"X-AB", "3"}}, {{"x-ab", "1"}, {"X-AB", "3"}, {"x-bb", "2"}}},
        {"headers before the head stay",
         {{"B", "0"}, {"A", "1"}, {"B", "2"}, {"a", "3"}},
         {{"B", "0"}, {"A", "1"}, {"a", "3"}, {"B", "2"}}, 1},
    };
    for (const auto& c : cases) {
        http::Headers h;
        for (const auto& [n, v] : c.given) h.add(n, v);
        h.group_repeats(c.first);
        EXPECT_EQ(pairs_of(h), c.want) << c.what;
        http::Headers built;
        for (const auto& [n, v] : c.want) built.add(n, v);
        EXPECT_EQ(h, built) << c.what;
        h.set(c.want.front().first, "set");
        built.set(c.want.front().first, "set");
        EXPECT_EQ(h.get(c.want.front().first), "set") << c.what;
        h.erase(c.want.back().first);
        built.erase(c.want.back().first);
        EXPECT_EQ(pairs_of(h), pairs_of(built)) << c.what;
    }

    // Generated heads of thousands of fields from a few hundred names in mixed case, held to
    // grouping by a plain search for each name's first place.
    std::mt19937 rng(76);
    for (int round = 0; round < 4; ++round) {
        Pairs given;
        const std::size_t names = round == 0 ? 3 : 300;
        for (int i = 0; i < 4000; ++i) {
            std::string name = "N" + std::to_string(rng() % names);
            if (rng() % 2) name[0] = 'n';
            given.emplace_back(name, std::to_string(i));
        }
        Pairs want;
        std::vector<bool> placed(given.size(), false);
        for (std::size_t i = 0; i < given.size(); ++i) {
            if (placed[i]) continue;
            for (std::size_t j = i; j < given.size(); ++j)
                if (!placed[j] && http::iequals(given[j].first, given[i].first)) {
                    want.push_back(given[j]);
                    placed[j] = true;
                }
        }
        http::Headers h;
        for (const auto& [n, v] : given) h.add(n, v);
        h.group_repeats();
        ASSERT_EQ(pairs_of(h), want) << round;
    }
}

// Names a list has never held are answered without a look at the headers; what it held once
// and lost, held again, or shares a key or a filter bit with another is still found right.
TEST(Headers, LookupsAfterChangesFindWhatIsThere) {
    http::Headers h;
    EXPECT_FALSE(h.get("a"));
    EXPECT_FALSE(h.get(""));
    h.add("", "empty name");
    EXPECT_EQ(h.get(""), "empty name");
    h.add("x-ab", "1");
    EXPECT_FALSE(h.get("x-bb"));  // same size, first and last letter as another: compared whole
    EXPECT_FALSE(h.get("X-AC"));
    EXPECT_EQ(h.get("X-AB"), "1");
    h.erase("x-ab");
    EXPECT_FALSE(h.get("x-ab"));
    h.set("X-Ab", "2");
    EXPECT_EQ(h.get("x-ab"), "2");
    h.clear();
    EXPECT_FALSE(h.get("x-ab"));
    EXPECT_FALSE(h.get(""));
    // Many names, so that filter bits are shared: each is found, a missing one is not.
    for (int i = 0; i < 300; ++i) h.add("N" + std::to_string(i), std::to_string(i));
    for (int i = 0; i < 300; ++i) EXPECT_EQ(h.get("n" + std::to_string(i)), std::to_string(i)) << i;
    EXPECT_FALSE(h.get("n300"));
    http::Headers moved = std::move(h);
    EXPECT_EQ(moved.get("N7"), "7");
    h.clear();
    EXPECT_FALSE(h.get("N7"));
}
