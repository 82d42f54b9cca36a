// List lookups and text operations.

#include <gtest/gtest.h>

#include "core/json/parse.hpp"
#include "routing/records/list_ops.hpp"

namespace vorn::routing {
namespace {

struct Named {
    std::string name;
    int n = 0;
};
struct CatalogEntry {
    std::string name;
    std::optional<std::string> description;
    std::string repo_label;
};

TEST(RecordsListOps, FindByName) {
    std::vector<Named> list{{"Claude-Code", 1}, {"ÄBC", 2}, {"claude-code", 3}};
    auto name = [](const Named& e) -> const std::string& { return e.name; };
    EXPECT_EQ(find_named_ignore_case(list, "CLAUDE-code", name)->n, 1);
    EXPECT_FALSE(find_named_ignore_case(list, "äbc", name));
    EXPECT_EQ(find_named_ignore_case(list, "ÄBC", name)->n, 2);
    EXPECT_FALSE(find_named_ignore_case(list, "claude-cod", name));
    EXPECT_EQ(find_by_exact_key(list, "claude-code", name)->n, 3);
    EXPECT_FALSE(find_by_exact_key(list, "CLAUDE-CODE", name));
}

TEST(RecordsListOps, TextOperations) {
    EXPECT_EQ(lowercase_all({"AbC", "ÄÖ-X"}), (std::vector<std::string>{"abc", "ÄÖ-x"}));

    std::vector<Named> tools{{"shell_command"}, {"Shell_Command"}, {"read"}, {"shell_command"}};
    auto name = [](Named& e) -> std::string& { return e.name; };
    auto renamed = rename_shell_command_tool(tools, "exec", name);
    EXPECT_EQ(renamed[0].name, "exec");
    EXPECT_EQ(renamed[1].name, "Shell_Command");
    EXPECT_EQ(renamed[2].name, "read");
    EXPECT_EQ(renamed[3].name, "exec");

    EXPECT_TRUE(listen_urls_for_hosts({}, 80).empty());
    EXPECT_EQ(listen_urls_for_hosts({"127.0.0.1", "::1", "[::1]", "localhost"}, 8787),
              (std::vector<std::string>{"http://127.0.0.1:8787", "http://[::1]:8787", "http://[::1]:8787",
                                        "http://localhost:8787"}));

    std::vector<core::json::Value> parts;
    for (const char* t : {R"("a")", "5", R"({"text":"b"})", R"({"text":1})", "null", R"({"type":"x","text":"c"})"})
        parts.push_back(*core::json::parse_value(t));
    EXPECT_EQ(join_content_texts(parts), "abc");
    EXPECT_EQ(join_content_texts({}), "");
}

TEST(RecordsListOps, CatalogFilter) {
    std::vector<CatalogEntry> entries{
        {"Alpha", std::nullopt, "repo-one"}, {"Beta", "Makes PDF files", "repo-two"}, {"Gamma", std::nullopt, "PDF-Repo"}};
    auto names = [](const std::vector<CatalogEntry>& v) {
        std::vector<std::string> out;
        for (const auto& e : v) out.push_back(e.name);
        return out;
    };
    EXPECT_EQ(names(filter_catalog_by_query(entries, "")), (std::vector<std::string>{"Alpha", "Beta", "Gamma"}));
    EXPECT_EQ(names(filter_catalog_by_query(entries, "pdf")), (std::vector<std::string>{"Beta", "Gamma"}));
    EXPECT_EQ(names(filter_catalog_by_query(entries, "makes pdf")), (std::vector<std::string>{"Beta"}));
    EXPECT_TRUE(filter_catalog_by_query(entries, "PDF").empty());
    EXPECT_EQ(names(filter_catalog_by_query(entries, "alp")), (std::vector<std::string>{"Alpha"}));
}

}  // namespace
}  // namespace vorn::routing
