/*
 * Checks the orderings used for lists by sorting small hand-made inputs and comparing the whole
 * result. Each comparison is handed to the same stable sort, so rows that compare equal must keep
 * their input order, and many inputs are arranged to make that visible. Clients, repositories and
 * catalog entries are ordered by several keys in turn, and the inputs hold ties that make the
 * later keys decide. Routes and paths are also checked through the helpers that produce their sort
 * key or text.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/lists/order.hpp"

namespace lists = vorn::core::lists;

namespace {

// Sorted by `name`; `tag` tells the rows apart afterwards, so that the order of Readme and README
// can be seen.
struct Named {
    std::string name;
    std::string tag;
};

std::vector<std::string> tags(const std::vector<Named>& v) {
    std::vector<std::string> out;
    for (const auto& n : v) out.push_back(n.tag);
    return out;
}

}  // namespace

TEST(ListOrder, LowercaseNamesAndDetectedClients) {
    struct Case {
        const char* what;
        std::vector<Named> in;
        std::vector<std::string> want;
    };
    const Case cases[] = {
        {"apple before Banana", {{"Banana", "B"}, {"apple", "a"}}, {"a", "B"}},
        {"Readme and README keep their order", {{"Readme", "1"}, {"README", "2"}}, {"1", "2"}},
        {"README and Readme keep their order", {{"README", "2"}, {"Readme", "1"}}, {"2", "1"}},
        // Full lowering: "äb" > "äa"; ASCII-only lowering would leave "Äb" (C3 84) before "äa" (C3 A4).
        {"full Unicode lowering", {{"Äb", "Äb"}, {"äa", "äa"}}, {"äa", "Äb"}},
        {"bytes, prefix first", {{"ab", "ab"}, {"a", "a"}}, {"a", "ab"}},
    };
    for (const auto& c : cases) {
        auto v = c.in;
        lists::stable_sort_by(v, [](const Named& a, const Named& b) { return lists::by_lowercase_name(a.name, b.name); });
        EXPECT_EQ(tags(v), c.want) << c.what;
    }

    struct Client {
        std::string name, confidence;
    };
    // "a" has confidence "High", which does not match "high" exactly, so it falls behind "z"
    // although its name sorts first.
    std::vector<Client> clients{{"a", "High"}, {"z", "high"}, {"B", "low"}, {"y", "high"}};
    lists::stable_sort_by(clients, [](const Client& a, const Client& b) {
        return lists::detected_client_order(a.name, a.confidence, b.name, b.confidence);
    });
    std::vector<std::string> got;
    for (const auto& c : clients) got.push_back(c.name);
    // "high" exactly first; "High" is just another confidence, ordered by name with "low".
    EXPECT_EQ(got, (std::vector<std::string>{"y", "z", "a", "B"}));
}

TEST(ListOrder, RepositoriesAndCatalogEntries) {
    struct Repo {
        std::int32_t weight;
        std::string label;
    };
    std::vector<Repo> repos{{-1, "a/x"}, {5, "z/z"}, {0, "b/b"}, {0, "a/a"}};
    lists::stable_sort_by(repos, [](const Repo& a, const Repo& b) {
        return lists::repository_order(a.weight, a.label, b.weight, b.label);
    });
    std::vector<std::string> labels;
    for (const auto& r : repos) labels.push_back(r.label);
    // 5 before -1 (an unsigned comparison would put -1 first), equal weights by label.
    EXPECT_EQ(labels, (std::vector<std::string>{"z/z", "a/a", "b/b", "a/x"}));

    // The repository "unknown" is deliberately absent from the weights and must be placed as if
    // its weight were 0.
    const lists::RepositoryWeights weights{{"one", 1}, {"minus", -1}, {"same", 1}};
    struct Entry {
        std::string repo_id, repo_label, name;
    };
    // Two different repositories share the label a/a, so between them the entry name decides: "a"
    // comes before "b".
    std::vector<Entry> entries{{"minus", "m/m", "x"}, {"unknown", "u/u", "x"}, {"same", "a/a", "b"},
                               {"one", "a/a", "a"}, {"one", "o/o", "a"}};
    lists::stable_sort_by(entries, [&](const Entry& a, const Entry& b) {
        return lists::catalog_entry_order({a.repo_id, a.repo_label, a.name}, {b.repo_id, b.repo_label, b.name}, weights);
    });
    std::vector<std::string> got;
    for (const auto& e : entries) got.push_back(e.repo_id + ":" + e.name);
    // Weight 1 (by label, then name), the unknown repository at 0, then -1.
    EXPECT_EQ(got, (std::vector<std::string>{"one:a", "same:b", "one:a", "unknown:x", "minus:x"}));
    // Two results read "one:a", so only their labels show that a/a came before o/o.
    EXPECT_EQ(entries[0].repo_label, "a/a");
    EXPECT_EQ(entries[2].repo_label, "o/o");
}

TEST(ListOrder, PreferredRouteFirst) {
    struct Case {
        const char* preferred;
        std::vector<std::string> in;
        std::vector<std::string> want;
    };
    // The preferred route loses its outer spaces and trailing slashes, while the candidates are
    // compared as they stand: "  x// " picks "x" but not "x/". A preference of slashes alone comes
    // down to the empty route, and one that matches nothing leaves the order unchanged.
    const Case cases[] = {
        {"  x// ", {"a", "", "x", "x/"}, {"x", "a", "", "x/"}},
        {"///", {"a", "", "b"}, {"", "a", "b"}},
        {"none", {"b", "a", ""}, {"b", "a", ""}},
        {"https://h/a//", {"https://h/b", "https://h/a"}, {"https://h/a", "https://h/b"}},
    };
    for (const auto& c : cases) {
        auto v = c.in;
        lists::stable_sort_by(v, [&](const std::string& a, const std::string& b) {
            return lists::preferred_first(c.preferred, a, b);
        });
        EXPECT_EQ(v, c.want) << c.preferred;
    }
    // The preferred route gives false, which sorts before true.
    EXPECT_FALSE(lists::route_preference_key(" x/ ", "x"));
    EXPECT_TRUE(lists::route_preference_key("x", "x/"));
}

TEST(ListOrder, PathText) {
    // "/A" comes before "/a/z" because 0x41 is below 0x61: paths, unlike names, are not
    // lowercased.
    std::vector<std::filesystem::path> paths{"/b", "/a/\xFF", "/a/z", "/A"};
    lists::stable_sort_by(paths, lists::by_path_text);
    // "\xFF" reads as U+FFFD (EF BF BD), which still sorts after "z".
    EXPECT_EQ(paths, (std::vector<std::filesystem::path>{"/A", "/a/z", "/a/\xFF", "/b"}));
    EXPECT_EQ(lists::path_text("/a/\xFF"), "/a/\xEF\xBF\xBD");
}
